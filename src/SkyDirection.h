// Directions in the equatorial frame: x towards right ascension 0 on the equator, z towards the
// north celestial pole. The platform and the telescope turn their boresights as Cartesian vectors
// and read the pointing back through here.
#ifndef SKY_DIRECTION_H
#define SKY_DIRECTION_H

#include <array>
#include <utility>

namespace arma {
template <typename eT>
class Col;
}

namespace SkyDirection {

// (right ascension in [0, 2 pi), declination) [rad] of the direction of v, which need not have
// length 1. The two overloads measure the length each in its own way (Armadillo sums the squares
// in another order), so that each caller's pointing stays the same to the last bit.
std::pair<double, double> toRightAscensionDeclination(const arma::Col<double>& v);
std::pair<double, double> toRightAscensionDeclination(const std::array<double, 3>& v);

}  // namespace SkyDirection

#endif
