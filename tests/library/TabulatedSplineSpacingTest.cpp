// The spline's sweep weighs each interior point by where it lies between its neighbours. With one
// interior point, even spacing or a straight line that weight cannot show; two interior points at
// uneven spacings tell it from its mirror image.
#include "TabulatedFunction.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr double kSplineTolerance = 1e-12;

}  // namespace

TEST(TabulatedSplineSpacing, UnevenSpacingsAroundTwoInteriorPoints) {
    // Spacings 1, 2 and 3. Natural spline, M = 0 at the ends:
    //   M1 + M2 / 3 = -1 / 2 - 1 and M1 / 3 + 5 M2 / 3 = 1 / 3 + 1 / 2,
    // so M1 = -25 / 14 and M2 = 6 / 7.
    std::vector<double> x = {0, 1, 3, 6};
    std::vector<double> y = {0, 1, 0, 1};
    const std::vector<double> expected = {0.0, -25.0 / 14.0, 6.0 / 7.0, 0.0};
    TabulatedFunction<std::vector<double>> table;
    table.init(x, y, x.size());
    for (size_t i = 0; i < x.size(); i++) {
        EXPECT_NEAR(expected[i], table.secondDerivative(i), kSplineTolerance) << "point " << i;
    }
}
