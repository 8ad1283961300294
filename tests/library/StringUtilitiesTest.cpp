// String utilities: formatting, splitting, printing, and the substitution of environment
// variables with its warnings.
#include "LogCapture.h"
#include "StringUtilities.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace string_utilities_test {

// The table pins fixed and scientific notation at several precisions, such as
// 3.1415926535897932385 at precision 3 rounding to "3.142". The decimal point stays even at
// precision 0 ("3.", "2.e+00"), and a negative value too small for six fixed digits keeps its sign
// ("-0.000002").
TEST(StringUtilitiesBehaviour, DtosFormats) {
    struct Case {
        double value;
        bool scientific;
        int precision;
        const char* expected;
    };
    const Case cases[] = {
        {3.1415926535897932385, false, 6, "3.141593"},
        {3.1415926535897932385, false, 3, "3.142"},
        {3.1415926535897932385, true, 6, "3.141593e+00"},
        {2123456789.0, false, 6, "2123456789.000000"},
        {2123456789.0, true, 6, "2.123457e+09"},
        {-2123456789.0, true, 6, "-2.123457e+09"},
        {-2123456789.0, false, 2, "-2123456789.00"},
        {0.000002123456789, true, 6, "2.123457e-06"},
        {-0.000002123456789, false, 6, "-0.000002"},
        {0.0, false, 6, "0.000000"},
        {0.0, true, 6, "0.000000e+00"},
        {3.0, false, 0, "3."},  // the decimal point stays at precision 0
        {2.5, true, 0, "2.e+00"},
    };
    for (const Case& c : cases) {
        // The expected text names the failing row, since the loop alone would not show which case
        // broke.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, StringUtilities::dtos(c.value, c.scientific, c.precision));
    }
}

// The cases show that an empty input gives no pieces and a lone "/" gives one empty piece. A
// leading delimiter yields an empty first piece, while a trailing one adds nothing.
TEST(StringUtilitiesBehaviour, SplitKeepsInnerEmptyPiecesButNoTrailingOne) {
    struct Case {
        std::string input;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"CCD/Gain", {"CCD", "Gain"}},
        {"Sequences/Polynomial/Coefficients", {"Sequences", "Polynomial", "Coefficients"}},
        {"NoDelimiter", {"NoDelimiter"}},
        {"CCD/", {"CCD"}},
        {"/CCD", {"", "CCD"}},
        {"CCD//Gain", {"CCD", "", "Gain"}},
        {"/", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.input + "\"");
        EXPECT_EQ(c.expected, StringUtilities::split(c.input, '/'));
    }
}

// An empty suffix matches any string, the empty one included, and a suffix longer than the string
// never matches.
TEST(StringUtilitiesBehaviour, EndsWith) {
    EXPECT_TRUE(StringUtilities::ends_with("anything", ""));
    EXPECT_TRUE(StringUtilities::ends_with("", ""));
    EXPECT_TRUE(StringUtilities::ends_with("image.hdf5", ".hdf5"));
    EXPECT_TRUE(StringUtilities::ends_with("abc", "abc"));
    EXPECT_FALSE(StringUtilities::ends_with("abc", "xabc"));
    EXPECT_FALSE(StringUtilities::ends_with("image.hdf", ".hdf5"));
}

TEST(StringUtilitiesBehaviour, PrintQuotesEachItemOnItsOwnLine) {
    std::vector<std::string> items = {"one", "", "two words"};
    testing::internal::CaptureStdout();
    StringUtilities::print(items);
    // Each item is printed in double quotes on its own line, the empty one as "", and one extra
    // blank line follows the last item.
    EXPECT_EQ("\"one\"\n\"\"\n\"two words\"\n\n", testing::internal::GetCapturedStdout());
}

TEST(StringUtilitiesBehaviour, ReplaceEnvironmentVariable) {
    const std::string missingClosing =
        "replaceEnvironmentVariable: closing part of the ENV['var'] pattern is not present, "
        "returning original string.\ninputString: ";
    const std::string unknownVariable = "replaceEnvironmentVariable: Environment variable ";

    // The third variable is removed rather than trusted to be absent, so the "doesn't exist"
    // warning is always reached.
    setenv("KORVAN_BEHAVIOUR_DIR", "/data/korvan", 1);
    setenv("KORVAN_BEHAVIOUR_EMPTY", "", 1);
    unsetenv("KORVAN_BEHAVIOUR_UNSET");

    struct Case {
        std::string input;
        std::string expected;
        std::string warning;  // the whole message, or empty when none is expected
    };
    // The text around the pattern is kept: "aENV['KORVAN_BEHAVIOUR_DIR']b" becomes "a" +
    // "/data/korvan" + "b". A variable set to an empty value is replaced by nothing and logs no
    // warning.
    const Case cases[] = {
        {"ENV['KORVAN_BEHAVIOUR_DIR']/psf.hdf5", "/data/korvan/psf.hdf5", ""},
        {"aENV['KORVAN_BEHAVIOUR_DIR']b", "a/data/korvanb", ""},
        {"ENV['KORVAN_BEHAVIOUR_EMPTY']x", "x", ""},
        // Only the first pattern is replaced.
        {"ENV['KORVAN_BEHAVIOUR_DIR']ENV['KORVAN_BEHAVIOUR_DIR']",
         "/data/korvanENV['KORVAN_BEHAVIOUR_DIR']", ""},
        {"no pattern ']", "no pattern ']", ""},
        {"ENV['KORVAN_BEHAVIOUR_UNSET']/x", "ENV['KORVAN_BEHAVIOUR_UNSET']/x",
         unknownVariable + "KORVAN_BEHAVIOUR_UNSET doesn't exist."},
        {"ENV['']", "ENV['']", unknownVariable + " doesn't exist."},
        {"ENV['KORVAN_BEHAVIOUR_DIR'}", "ENV['KORVAN_BEHAVIOUR_DIR'}",
         missingClosing + "ENV['KORVAN_BEHAVIOUR_DIR'}"},
        // A closing marker before or inside the opening one does not close it.
        {"']ENV['KORVAN_BEHAVIOUR_DIR", "']ENV['KORVAN_BEHAVIOUR_DIR",
         missingClosing + "']ENV['KORVAN_BEHAVIOUR_DIR"},
        {"ENV[']", "ENV[']", missingClosing + "ENV[']"},
        {"']ENV['KORVAN_BEHAVIOUR_DIR']", "']/data/korvan", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // The log is cleared per case, so an earlier warning cannot be counted against a case that
        // expects none.
        clearCapturedLog();
        EXPECT_EQ(c.expected, StringUtilities::replaceEnvironmentVariable(c.input));
        if (c.warning.empty()) {
            EXPECT_EQ("", capturedLog().str());
        } else {
            // A message with a newline continues on an unstamped line.
            std::string logged;
            // Lines are joined back with newlines, so the whole multi-line message is compared
            // with a single "WARNING " prefix on its first line.
            for (const std::string& line : capturedLines()) {
                logged += (logged.empty() ? "" : "\n") + line;
            }
            EXPECT_EQ("WARNING " + c.warning, logged);
        }
    }
    // The variables set above are removed so they do not reach later tests in the same process.
    unsetenv("KORVAN_BEHAVIOUR_DIR");
    unsetenv("KORVAN_BEHAVIOUR_EMPTY");
}

}  // namespace string_utilities_test
