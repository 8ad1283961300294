#pragma once

// File existence and relative-path test.
#include "FileUtilities.h"
#include "Logger.h"

#include <gtest/gtest.h>

#include <string>

TEST(FileUtilitiesTest, fileExists) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    Log.info(std::string("Running GTEST: ") + info->test_suite_name() + ", " + info->name());

    ASSERT_TRUE(FileUtilities::fileExists("../testData/input_ConfigurationParametersTest.yaml"));
    ASSERT_FALSE(FileUtilities::fileExists("../wrongDirectory/input.yaml"));
}

TEST(FileUtilitiesTest, isRelative) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    Log.info(std::string("Running GTEST: ") + info->test_suite_name() + ", " + info->name());

    ASSERT_TRUE(FileUtilities::isRelative("../testData/input_ConfigurationParametersTest.yaml"));
    ASSERT_FALSE(FileUtilities::isRelative("/Users/oda/Git/Brevlon/testData/input.yaml"));
}
