/*
 * Checks deg2rad and rad2deg of 1 against factors built from Constants::PI.
 */
#pragma once

// The degree-radian conversions.
#include "TestLog.h"
#include "Units.h"

#include <gtest/gtest.h>

TEST(UnitsTest, deg2rad2deg) {
    logRunningTest();

    EXPECT_DOUBLE_EQ(180. / Constants::PI, rad2deg(1.0));
    EXPECT_DOUBLE_EQ(Constants::PI / 180., deg2rad(1.0));
}
