#pragma once

// The opening line of the unit-test program's test bodies: which test is running, in the log.
#include "Logger.h"

#include <gtest/gtest.h>

#include <string>

// Logs at INFO "Running GTEST: " + test case name + ", " + test name of the running test.
inline void logRunningTest() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    Log.info(std::string("Running GTEST: ") + info->test_suite_name() + ", " + info->name());
}
