/*
 * Checks FileUtilities' existence and relative-path tests on paths that are relative to the
 * working directory.
 */
#pragma once

// File existence and relative-path test.
#include "FileUtilities.h"
#include "TestLog.h"

#include <gtest/gtest.h>

TEST(FileUtilitiesTest, fileExists) {
    logRunningTest();

    // This path only resolves when the tests run from a directory whose parent holds testData.
    ASSERT_TRUE(FileUtilities::fileExists("../testData/input_ConfigurationParametersTest.yaml"));
    ASSERT_FALSE(FileUtilities::fileExists("../wrongDirectory/input.yaml"));
}

TEST(FileUtilitiesTest, isRelative) {
    logRunningTest();

    ASSERT_TRUE(FileUtilities::isRelative("../testData/input_ConfigurationParametersTest.yaml"));
    ASSERT_FALSE(FileUtilities::isRelative("/Users/oda/Git/Brevlon/testData/input.yaml"));
}
