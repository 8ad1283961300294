// The unit conversions and their constants.
#include "Units.h"

#include <gtest/gtest.h>

namespace units_test {

TEST(UnitsBehaviour, ConversionsUseTheDegreesPerRadianFactor) {
    EXPECT_EQ(57.29577951308232, Constants::DEGREES_PER_RADIAN);
    EXPECT_EQ(0.22689280275926282, deg2rad(13.0));  // bit for bit, unlike 13 * pi / 180
    EXPECT_EQ(180. / Constants::PI, rad2deg(1.0));
    EXPECT_DOUBLE_EQ(Constants::PI / 180., deg2rad(1.0));
    EXPECT_EQ(Constants::PI, deg2rad(180.0));

    for (double degrees = -720.0; degrees <= 720.0; degrees += 7.25) {
        SCOPED_TRACE(degrees);
        EXPECT_DOUBLE_EQ(degrees, rad2deg(deg2rad(degrees)));
    }
}

}  // namespace units_test
