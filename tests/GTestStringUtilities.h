/*
 * Checks that StringUtilities::dtos formats numbers in fixed and scientific notation, and that
 * ENV['NAME'] tokens are replaced by environment values.
 */
#pragma once

// Number formatting and ENV['NAME'] substitution.
#include "StringUtilities.h"
#include "TestLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(StringUtilitiesTest, dtos) {
    logRunningTest();

    // With the value alone, dtos gives six decimals in fixed notation; the second argument picks
    // scientific notation and the third the decimal count, so 3 gives 3.142.
    EXPECT_EQ("3.141593", StringUtilities::dtos(3.1415926535897932385));
    EXPECT_EQ("3.142", StringUtilities::dtos(3.1415926535897932385, false, 3));
    EXPECT_EQ("-3.141593", StringUtilities::dtos(-3.1415926535897932385));
    EXPECT_EQ("3.141593e+00", StringUtilities::dtos(3.1415926535897932385, true));
    EXPECT_EQ("-3.141593e+00", StringUtilities::dtos(-3.1415926535897932385, true));
    EXPECT_EQ("2123456789.000000", StringUtilities::dtos(2123456789.0));
    // Fixed notation rounds 2.123e-6 to 0.000002, so small values keep their digits only in
    // scientific notation.
    EXPECT_EQ("0.000002", StringUtilities::dtos(0.000002123456789));
    EXPECT_EQ("2.123457e+09", StringUtilities::dtos(2123456789.0, true));
    EXPECT_EQ("2.123457e-06", StringUtilities::dtos(0.000002123456789, true));
    EXPECT_EQ("-2123456789.000000", StringUtilities::dtos(-2123456789.0));
    EXPECT_EQ("-2123456789.00", StringUtilities::dtos(-2123456789.0, false, 2));
    EXPECT_EQ("-0.000002", StringUtilities::dtos(-0.000002123456789));
    EXPECT_EQ("-2.123457e+09", StringUtilities::dtos(-2123456789.0, true));
    EXPECT_EQ("-2.123457e-06", StringUtilities::dtos(-0.000002123456789, true));
    EXPECT_EQ("0.000000", StringUtilities::dtos(0.0));
    EXPECT_EQ("0.000000e+00", StringUtilities::dtos(0.0, true));
}

TEST(StringUtilitiesTest, replaceEnvironmentVariable) {
    logRunningTest();

    // Text without the pattern, and a pattern naming a variable not yet set, both come back
    // unchanged.
    EXPECT_EQ("ABC__XYZ__DEF", StringUtilities::replaceEnvironmentVariable("ABC__XYZ__DEF"));
    EXPECT_EQ("ABCENV['__XYZ__']DEF",
              StringUtilities::replaceEnvironmentVariable("ABCENV['__XYZ__']DEF"));

    // The last argument 1 overwrites any existing value, and the variable stays set for the rest
    // of the process.
    setenv("__XYZ__", "+++QWERTY+++", 1);

    std::string str = "ENV['__XYZ__']";
    EXPECT_EQ("+++QWERTY+++", StringUtilities::replaceEnvironmentVariable(str));

    str = "ABCENV['__XYZ__']DEF";
    EXPECT_EQ("ABC+++QWERTY+++DEF", StringUtilities::replaceEnvironmentVariable(str));

    // Plain ENV text around the token is kept; only the full pattern is replaced.
    str = "ENVENV['__XYZ__']ENV";
    EXPECT_EQ("ENV+++QWERTY+++ENV", StringUtilities::replaceEnvironmentVariable(str));

    // A closing brace in place of the bracket breaks the pattern, so the string is returned as
    // given.
    str = "ENVENV['__XYZ__'}";
    EXPECT_EQ(str, StringUtilities::replaceEnvironmentVariable(str));
}
