#include "SkyDirection.h"

#include "Units.h"

#include <armadillo>

#include <cmath>

namespace {

// The declination from the angle to the pole, the right ascension brought into [0, 2 pi).
std::pair<double, double> fromComponents(double x, double y, double z, double length) {
    const double declination = Constants::PI / 2.0 - std::acos(z / length);
    double rightAscension = std::atan2(y, x);
    if (rightAscension < 0.0) {
        rightAscension += Constants::TWO_PI;
    }
    return {rightAscension, declination};
}

}  // namespace

namespace SkyDirection {

std::pair<double, double> toRightAscensionDeclination(const arma::Col<double>& v) {
    return fromComponents(v(0), v(1), v(2), arma::norm(v));
}

std::pair<double, double> toRightAscensionDeclination(const std::array<double, 3>& v) {
    return fromComponents(v[0], v[1], v[2], std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
}

}  // namespace SkyDirection
