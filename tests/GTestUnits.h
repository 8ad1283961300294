#pragma once

// The degree-radian conversions.
#include "Logger.h"
#include "Units.h"

#include <gtest/gtest.h>

#include <string>

TEST(UnitsTest, deg2rad2deg) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    Log.info(std::string("Running GTEST: ") + info->test_suite_name() + ", " + info->name());

    EXPECT_DOUBLE_EQ(180. / Constants::PI, rad2deg(1.0));
    EXPECT_DOUBLE_EQ(Constants::PI / 180., deg2rad(1.0));
}
