/*
 * Maps CCD pixel coordinates to focal-plane millimetres by scaling micrometres to mm, rotating,
 * then adding the origin offset. The inverse subtracts the offset, rotates back and rescales. The
 * centre and the corners go through the forward map and the membership test goes through the
 * inverse, so all of them depend only on the struct's fields.
 */
#include "SubfieldGeometry.h"

#include "Units.h"

#include <cmath>

std::pair<double, double> SubfieldGeometry::pixelToPlanarFocalPlaneCoordinates(
    double row, double column) const {
    // Example: row 10 with 15 um pixels is 10 * 15 / 1000 = 0.15 mm.
    const double rowMm = row * pixelSize / Constants::MICROMETRES_PER_MILLIMETRE;
    const double columnMm = column * pixelSize / Constants::MICROMETRES_PER_MILLIMETRE;
    const double cosine = std::cos(orientationAngle);
    const double sine = std::sin(orientationAngle);
    // Columns run at orientationAngle from x and rows run 90 degrees counter-clockwise from them;
    // with angle 0, the column maps to x and the row to y.
    const double x = originOffsetX + columnMm * cosine - rowMm * sine;
    const double y = originOffsetY + columnMm * sine + rowMm * cosine;
    return {x, y};
}

std::pair<double, double> SubfieldGeometry::planarFocalPlaneToPixelCoordinates(double xFPmm,
                                                                               double yFPmm) const {
    const double dx = xFPmm - originOffsetX;
    const double dy = yFPmm - originOffsetY;
    const double cosine = std::cos(orientationAngle);
    const double sine = std::sin(orientationAngle);
    // Rotating (dx, dy) by minus the angle undoes the forward rotation, because a rotation's
    // inverse is its transpose.
    const double row =
        (dy * cosine - dx * sine) / pixelSize * Constants::MICROMETRES_PER_MILLIMETRE;
    const double column =
        (dx * cosine + dy * sine) / pixelSize * Constants::MICROMETRES_PER_MILLIMETRE;
    return {row, column};
}

std::pair<double, double> SubfieldGeometry::centre() const {
    return pixelToPlanarFocalPlaneCoordinates(zeroPointRow + numRows * 0.5,
                                              zeroPointColumn + numColumns * 0.5);
}

SubfieldGeometry::Corners SubfieldGeometry::corners() const {
    const unsigned int lowRow = zeroPointRow;
    const unsigned int lowColumn = zeroPointColumn;
    const unsigned int highRow = zeroPointRow + numRows;
    const unsigned int highColumn = zeroPointColumn + numColumns;
    return {pixelToPlanarFocalPlaneCoordinates(lowRow, lowColumn),
            pixelToPlanarFocalPlaneCoordinates(lowRow, highColumn),
            pixelToPlanarFocalPlaneCoordinates(highRow, highColumn),
            pixelToPlanarFocalPlaneCoordinates(highRow, lowColumn)};
}

double SubfieldGeometry::solidAngleOfOnePixel(double plateScale) const {
    // (180 / pi)^2 to the last digit: the square of DEGREES_PER_RADIAN is one bit larger.
    constexpr double kSquareDegreesPerSteradian = 3282.8063500117437;
    // The plate scale in arcsec/um times the pixel size in um gives the pixel's side in arcsec.
    // The square of the side in degrees, divided by square degrees per steradian, is the pixel's
    // solid angle.
    const double sideDegrees = plateScale * pixelSize / Constants::ARCSECONDS_PER_DEGREE;
    return sideDegrees * sideDegrees / kSquareDegreesPerSteradian;
}

bool SubfieldGeometry::isInSubfield(double xFPmm, double yFPmm) const {
    const auto pixel = planarFocalPlaneToPixelCoordinates(xFPmm, yFPmm);
    const double lowRow = zeroPointRow;
    const double lowColumn = zeroPointColumn;
    // The bounds are half-open, so a position exactly on the far edge lies outside this sub-field.
    return lowRow <= pixel.first && pixel.first < lowRow + numRows && lowColumn <= pixel.second &&
           pixel.second < lowColumn + numColumns;
}
