/*
 * Converts one stored equatorial position to ecliptic or galactic coordinates and measures
 * great-circle angles between positions. The constructor divides its inputs by unitFactor so the
 * position is held in radians, and it fixes the rotation angles of both frames. toEcliptic and
 * toGalactic pass the stored angles to the matching equatorial2* method and multiply its results
 * by their own unitFactor. Both conversions end the process at an exact pole of their frame, and
 * both distance functions share one haversine helper.
 */
#include "SkyCoordinates.h"

#include "Exceptions.h"
#include "Logger.h"
#include "Units.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Haversine form of the great-circle angle [rad]; stable for small separations.
double haversineDistance(double ra1, double dec1, double ra2, double dec2) {
    const double sinHalfDec = std::sin((dec1 - dec2) / 2.0);
    const double sinHalfRa = std::sin((ra1 - ra2) / 2.0);
    // Example: both points at dec 0 with ra differing by pi give h = 0 + 1 * 1 * 1 = 1, so the
    // angle is 2 * atan2(1, 0) = pi.
    double h = sinHalfDec * sinHalfDec + std::cos(dec2) * std::cos(dec1) * (sinHalfRa * sinHalfRa);
    // Rounding can push h just above 1 for antipodal points, which would make sqrt(1 - h) NaN.
    h = std::min(h, 1.0);
    return 2.0 * std::atan2(std::sqrt(h), std::sqrt(1.0 - h));
}

}  // namespace

SkyCoordinates::SkyCoordinates(double ra, double dec, double unitFactor)
    : rightAscension(ra / unitFactor),
      declination(dec / unitFactor),
      obliquityOfEcliptic(0.409087723),
      galacticPlaneInclination(1.0925761117484503),
      galacticNodeRightAscension(4.926191813753995),
      galacticNodeLongitude(0.5759586531581287) {}

SkyCoordinates::~SkyCoordinates() = default;

double SkyCoordinates::equatorial2ecliptic(double ra, double dec, double& lon, double& lat) const {
    const double eps = obliquityOfEcliptic;
    // Example: at ra = pi/2, dec = 0 this gives beta = asin(-sin eps) = -eps.
    const double beta =
        std::asin(std::sin(dec) * std::cos(eps) - std::cos(dec) * std::sin(eps) * std::sin(ra));
    const double cosBeta = std::cos(beta);

    // Only an exact pole is refused; positions merely near it convert normally.
    if (cosBeta == 0.0) {
        exitWithError("equatorial2ecliptic: pointing to ecliptic pole.");
    }

    // cosBeta is cos of an asin, so it is positive once it is nonzero. Dividing both atan2
    // arguments by it leaves the angle unchanged.
    double lambda = std::atan2(
        (std::sin(dec) * std::sin(eps) + std::cos(dec) * std::cos(eps) * std::sin(ra)) / cosBeta,
        std::cos(ra) * std::cos(dec) / cosBeta);
    if (lambda < 0.0) {
        lambda += Constants::TWO_PI;
    }

    lon = lambda;
    lat = beta;
    return lon;
}

std::pair<double, double> SkyCoordinates::toEcliptic(double unitFactor) const {
    double lon = 0.0;
    double lat = 0.0;
    equatorial2ecliptic(rightAscension, declination, lon, lat);
    return {lon * unitFactor, lat * unitFactor};
}

double SkyCoordinates::equatorial2galactic(double ra, double dec, double& l, double& b) const {
    const double inc = galacticPlaneInclination;
    // Right ascension counted from the ascending node of the galactic plane on the equator.
    const double x = ra - galacticNodeRightAscension;
    const double latitude =
        std::asin(std::cos(inc) * std::sin(dec) - std::sin(x) * std::cos(dec) * std::sin(inc));
    const double cosB = std::cos(latitude);

    if (cosB == 0.0) {
        exitWithError("equatorial2galactic: pointing to galactic pole.");
    }

    // atan2 returns at most pi, so adding galacticNodeLongitude stays below 2 pi. Only a negative
    // sum needs the wrap below.
    double longitude =
        std::atan2(
            (std::sin(dec) * std::sin(inc) + std::cos(dec) * std::cos(inc) * std::sin(x)) / cosB,
            std::cos(x) * std::cos(dec) / cosB) +
        galacticNodeLongitude;
    if (longitude < 0.0) {
        longitude += Constants::TWO_PI;
    }

    l = longitude;
    b = latitude;
    return l;
}

std::pair<double, double> SkyCoordinates::toGalactic(double unitFactor) const {
    double l = 0.0;
    double b = 0.0;
    equatorial2galactic(rightAscension, declination, l, b);
    return {l * unitFactor, b * unitFactor};
}

// As a friend, it reads the stored radian angles directly, so neither position's unitFactor
// matters here.
double angularDistanceBetween(const SkyCoordinates& a, const SkyCoordinates& b, double unitFactor) {
    return haversineDistance(a.rightAscension, a.declination, b.rightAscension, b.declination) *
           unitFactor;
}

std::vector<double> angularDistanceBetween(double ra, double dec, const std::vector<double>& ras,
                                           const std::vector<double>& decs, double unitFactor) {
    // Only a shorter decs is refused. Extra declinations are ignored, and an empty ras gives an
    // empty result.
    if (decs.size() < ras.size()) {
        throw IllegalArgumentException("angularDistanceBetween: got " + std::to_string(ras.size()) +
                                       " right ascensions but only " + std::to_string(decs.size()) +
                                       " declinations.");
    }

    std::vector<double> distances(ras.size(), 0.0);
    for (std::size_t i = 0; i < ras.size(); ++i) {
        distances[i] = haversineDistance(ra, dec, ras[i], decs[i]) * unitFactor;
    }
    return distances;
}
