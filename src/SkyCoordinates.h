#ifndef SKYCOORDINATES_H
#define SKYCOORDINATES_H

#include <utility>
#include <vector>

// One equatorial sky position (right ascension, declination, held in radians) that converts
// itself to ecliptic and galactic coordinates. A `unitFactor` is the caller's angle units per
// radian (57.29577951308232 for degrees, 1.0 for radians): angles given are divided by it,
// angles returned are multiplied by it.
class SkyCoordinates {
public:
    SkyCoordinates(double ra, double dec, double unitFactor);
    ~SkyCoordinates();

    // Ecliptic longitude and latitude [rad] of (ra, dec) [rad], written to lon and lat;
    // returns the longitude, in [0, 2 pi). An exact ecliptic pole ends the process.
    double equatorial2ecliptic(double ra, double dec, double& lon, double& lat) const;

    // (longitude, latitude) of the stored position, times unitFactor.
    std::pair<double, double> toEcliptic(double unitFactor) const;

    // Galactic longitude and latitude [rad] of (ra, dec) [rad], written to l and b;
    // returns the longitude, in [0, 2 pi). An exact galactic pole ends the process.
    double equatorial2galactic(double ra, double dec, double& l, double& b) const;

    // (longitude, latitude) of the stored position, times unitFactor.
    std::pair<double, double> toGalactic(double unitFactor) const;

    friend double angularDistanceBetween(const SkyCoordinates& a, const SkyCoordinates& b,
                                         double unitFactor);

private:
    double rightAscension;              // [rad]
    double declination;                 // [rad]
    double obliquityOfEcliptic;         // [rad]
    double galacticPlaneInclination;    // [rad], to the equator
    double galacticNodeRightAscension;  // [rad], ascending node on the equator
    double galacticNodeLongitude;       // [rad], galactic longitude of that node
};

// Great-circle angle between the two stored positions (haversine form), times unitFactor.
double angularDistanceBetween(const SkyCoordinates& a, const SkyCoordinates& b, double unitFactor);

// Great-circle angles from (ra, dec) to each (ras[i], decs[i]), all inputs in radians,
// results times unitFactor. Throws IllegalArgumentException if decs is shorter than ras.
std::vector<double> angularDistanceBetween(double ra, double dec, const std::vector<double>& ras,
                                           const std::vector<double>& decs, double unitFactor);

#endif
