/*
 * Keeps stars as four parallel vectors that always grow together, so one index names one star in
 * each of them. operator[] checks the index and builds a Star from that position. The cone search
 * converts its query to radians, gets every star's distance from angularDistanceBetween in a
 * single call, and copies the stars within range into a new catalogue, in the same order.
 */
#include "StarCatalog.h"

#include "Logger.h"
#include "SkyCoordinates.h"

#include <stdexcept>
#include <string>

StarCatalog::StarCatalog() = default;

void StarCatalog::addStar(unsigned id, double ra, double dec, double vmag, double unitFactor) {
    identifiers.push_back(id);
    // Example: with unitFactor 180 / pi, an ra of 90 is stored as pi / 2 rad.
    rightAscensions.push_back(ra / unitFactor);
    declinations.push_back(dec / unitFactor);
    vMagnitudes.push_back(vmag);
}

std::size_t StarCatalog::size() const { return identifiers.size(); }

Star StarCatalog::operator[](unsigned index) const {
    // An empty catalogue rejects every index, including 0.
    if (index >= identifiers.size()) {
        Log.error("StarCatalog[]: index out of range [0," + std::to_string(identifiers.size()) +
                  "]");
        throw std::out_of_range("StarCatalog[]: index out of range");
    }
    return Star{identifiers[index], rightAscensions[index], declinations[index],
                vMagnitudes[index]};
}

StarCatalog StarCatalog::getStarsWithinRadiusFrom(double ra, double dec, double radius,
                                                  double unitFactor) const {
    const double radiusInRadians = radius / unitFactor;
    const std::vector<double> distances = angularDistanceBetween(
        ra / unitFactor, dec / unitFactor, rightAscensions, declinations, 1.0);

    StarCatalog selection;
    for (std::size_t i = 0; i < distances.size(); ++i) {
        // Written as r >= d so that a NaN distance never qualifies.
        if (radiusInRadians >= distances[i]) {
            selection.identifiers.push_back(identifiers[i]);
            selection.rightAscensions.push_back(rightAscensions[i]);
            selection.declinations.push_back(declinations[i]);
            selection.vMagnitudes.push_back(vMagnitudes[i]);
        }
    }
    return selection;
}
