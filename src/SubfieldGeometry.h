#ifndef SUBFIELDGEOMETRY_H
#define SUBFIELDGEOMETRY_H

#include <utility>

// Where a detector's sub-field lies on the planar focal plane: a CCD whose pixel (0, 0) sits at
// the origin offset, turned by the orientation angle, and on it the NR x NC pixels from the
// zero point on. Pixel coordinates count CCD pixels (row, column), with integer values at pixel
// corners; focal-plane coordinates are (x, y) in mm.
//
// A plain value that checks nothing (a pixel size of 0 gives what the formulas give): the
// detector refuses a configuration without meaning and builds one whenever it needs the geometry.
struct SubfieldGeometry {
    // The focal-plane position of each corner of the sub-field, (x, y) in mm.
    struct Corners {
        std::pair<double, double> lowerLeft;   // CCD pixel (ZPR, ZPC), the zero point
        std::pair<double, double> lowerRight;  // (ZPR, ZPC + NC)
        std::pair<double, double> upperRight;  // (ZPR + NR, ZPC + NC), opposite the zero point
        std::pair<double, double> upperLeft;   // (ZPR + NR, ZPC)
    };

    double originOffsetX;          // mm, focal-plane x of CCD pixel (0, 0)
    double originOffsetY;          // mm
    double orientationAngle;       // radians, of the CCD's columns against the focal plane's x
    double pixelSize;              // micrometres
    unsigned int zeroPointRow;     // ZPR: the CCD row of sub-field row 0
    unsigned int zeroPointColumn;  // ZPC
    unsigned int numRows;          // NR
    unsigned int numColumns;       // NC

    std::pair<double, double> pixelToPlanarFocalPlaneCoordinates(double row, double column) const;
    // The exact inverse of pixelToPlanarFocalPlaneCoordinates, up to rounding.
    std::pair<double, double> planarFocalPlaneToPixelCoordinates(double xFPmm, double yFPmm) const;

    // The middle of the sub-field, half a pixel off the grid when NR or NC is odd.
    std::pair<double, double> centre() const;
    // The four corners, whose CCD coordinates are unsigned 32-bit sums converted to double
    // afterwards: exact for every sub-field a detector configures (counts of at most 2^31 - 1).
    Corners corners() const;
    // Steradians of one pixel, for a plate scale in arcseconds per micrometre.
    double solidAngleOfOnePixel(double plateScale) const;
    // Whether the focal-plane position (mm) lies on the sub-field's pixels: CCD coordinates in
    // [ZPR, ZPR + NR) x [ZPC, ZPC + NC).
    bool isInSubfield(double xFPmm, double yFPmm) const;
};

#endif
