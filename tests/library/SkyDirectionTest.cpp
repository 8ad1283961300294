// Directions to (right ascension, declination): the axes and their signs, the wrap of the right
// ascension into [0, 2 pi), vectors that are not of unit length, and the agreement of the
// Armadillo and std::array forms over the sphere.
#include "SkyDirection.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>

namespace sky_direction_test {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Applied to both coordinates of every case and to both forms of the conversion.
constexpr double kAngleTolerance = 1e-12;  // [rad]
// [rad]: the two forms differ only in the rounding of the vector's length.
constexpr double kFormTolerance = 1e-15;

// Copies the three components into an Armadillo column, so that each case also runs through the
// other overload.
std::pair<double, double> viaArmadillo(const std::array<double, 3>& v) {
    const arma::Col<double> column = {v[0], v[1], v[2]};
    return SkyDirection::toRightAscensionDeclination(column);
}

// Covers the axes and poles, and right ascensions that would come out negative without the wrap.
// It also covers vectors of length 3 * sqrt(2) and 0.001 * sqrt(2), which must give the same
// angles as their unit vectors.
TEST(SkyDirection, AxesGiveTheirCoordinatesWithTheRightAscensionInOneTurn) {
    const struct {
        std::string name;
        std::array<double, 3> v;
        double ra;   // [rad]
        double dec;  // [rad]
    } cases[] = {
        {"x", {1.0, 0.0, 0.0}, 0.0, 0.0},
        {"y", {0.0, 1.0, 0.0}, kPi / 2.0, 0.0},
        {"-x", {-1.0, 0.0, 0.0}, kPi, 0.0},
        {"-y, wrapped", {0.0, -1.0, 0.0}, 1.5 * kPi, 0.0},
        {"north pole", {0.0, 0.0, 1.0}, 0.0, kPi / 2.0},
        {"south pole", {0.0, 0.0, -1.0}, 0.0, -kPi / 2.0},
        {"just below the x axis, wrapped", {1.0, -1e-9, 0.0}, kTwoPi - 1e-9, 0.0},
        {"longer than 1", {0.0, 3.0, 3.0}, kPi / 2.0, kPi / 4.0},
        {"shorter than 1", {-0.001, 0.0, -0.001}, kPi, -kPi / 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both conversions run before the loop starts; the structured binding then names each form
        // with its (ra, dec) pair.
        for (const auto& [form, result] :
             {std::make_pair("std::array", SkyDirection::toRightAscensionDeclination(c.v)),
              std::make_pair("arma::Col", viaArmadillo(c.v))}) {
            SCOPED_TRACE(form);
            EXPECT_NEAR(c.ra, result.first, kAngleTolerance);
            EXPECT_NEAR(c.dec, result.second, kAngleTolerance);
            // The right ascension must lie in [0, 2 pi) for every case, including the two
            // "wrapped" ones.
            EXPECT_GE(result.first, 0.0);
            EXPECT_LT(result.first, kTwoPi);
        }
    }
}

TEST(SkyDirection, BothFormsReturnTheDirectionTheVectorWasMadeFrom) {
    // 17.5 and 12.5 are exact in binary, so the loop sums stay exact. That gives 21 right
    // ascensions, 0 to 350 deg, and 15 declinations, -87.5 to 87.5 deg. The poles are left out,
    // since there the right ascension is not defined.
    for (double raDegrees = 0.0; raDegrees < 360.0; raDegrees += 17.5) {
        for (double decDegrees = -87.5; decDegrees <= 87.5; decDegrees += 12.5) {
            SCOPED_TRACE("(" + std::to_string(raDegrees) + ", " + std::to_string(decDegrees) +
                         ") deg");
            const double ra = raDegrees * kPi / 180.0;
            const double dec = decDegrees * kPi / 180.0;
            // Unit vector of (ra, dec): x toward ra 0 on the equator, y toward ra 90 deg, z toward
            // the north pole.
            const std::array<double, 3> v = {std::cos(ra) * std::cos(dec),
                                             std::sin(ra) * std::cos(dec), std::sin(dec)};
            const auto fromArray = SkyDirection::toRightAscensionDeclination(v);
            const auto fromColumn = viaArmadillo(v);
            EXPECT_NEAR(ra, fromArray.first, kAngleTolerance);
            EXPECT_NEAR(dec, fromArray.second, kAngleTolerance);
            // The two forms are held to a tighter bound against each other than against the exact
            // angles.
            EXPECT_NEAR(fromArray.first, fromColumn.first, kFormTolerance);
            EXPECT_NEAR(fromArray.second, fromColumn.second, kFormTolerance);
        }
    }
}

}  // namespace sky_direction_test
