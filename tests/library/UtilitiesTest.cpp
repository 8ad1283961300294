// String and file utilities and the unit conversions: formatting, splitting, substitution of
// environment variables with its warnings, file predicates and removal.
#include "FileUtilities.h"
#include "LogCapture.h"
#include "StringUtilities.h"
#include "TestScratch.h"
#include "Units.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace utilities_test {

// Each case fixes the value, the fixed or scientific form and the digits after the point. The last
// case keeps 2 for 2.5 at precision 0, so an exact half rounds to even there rather than up.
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
        // Labels a failure with the expected string, since the value alone does not tell apart the
        // cases that share it.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, StringUtilities::dtos(c.value, c.scientific, c.precision));
    }
}

// The cases show the rule: a leading or doubled delimiter gives an empty piece, a single trailing
// one gives none, and an empty input gives no pieces at all.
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
        // The quotes make an empty input visible in the trace.
        SCOPED_TRACE("\"" + c.input + "\"");
        EXPECT_EQ(c.expected, StringUtilities::split(c.input, '/'));
    }
}

// An empty suffix matches anything, and a suffix longer than the string never matches.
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
    // Capture has to start before print and ends with GetCapturedStdout; the expected text ends in
    // an extra empty line after the last item.
    testing::internal::CaptureStdout();
    StringUtilities::print(items);
    EXPECT_EQ("\"one\"\n\"\"\n\"two words\"\n\n", testing::internal::GetCapturedStdout());
}

TEST(StringUtilitiesBehaviour, ReplaceEnvironmentVariable) {
    const std::string missingClosing =
        "replaceEnvironmentVariable: closing part of the ENV['var'] pattern is not present, "
        "returning original string.\ninputString: ";
    const std::string unknownVariable = "replaceEnvironmentVariable: Environment variable ";

    // The third argument 1 overwrites any value already set, and the unset variable makes the
    // unknown-variable case hold whatever the environment holds.
    setenv("KORVAN_BEHAVIOUR_DIR", "/data/korvan", 1);
    setenv("KORVAN_BEHAVIOUR_EMPTY", "", 1);
    unsetenv("KORVAN_BEHAVIOUR_UNSET");

    struct Case {
        std::string input;
        std::string expected;
        std::string warning;  // the whole message, or empty when none is expected
    };
    // For example "aENV['KORVAN_BEHAVIOUR_DIR']b" becomes "a" + "/data/korvan" + "b". With the
    // empty name, the warning has two spaces where the name would be.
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
        // Cleared per case, so that one case's warning cannot show up in the next case's check.
        clearCapturedLog();
        EXPECT_EQ(c.expected, StringUtilities::replaceEnvironmentVariable(c.input));
        if (c.warning.empty()) {
            EXPECT_EQ("", capturedLog().str());
        } else {
            // A message with a newline continues on an unstamped line.
            std::string logged;
            // The missing-closing message holds a newline, so the captured lines are joined back
            // with newlines before the compare.
            for (const std::string& line : capturedLines()) {
                logged += (logged.empty() ? "" : "\n") + line;
            }
            EXPECT_EQ("WARNING " + c.warning, logged);
        }
    }
    // Unset afterwards, so that later tests in the same process do not see these variables.
    unsetenv("KORVAN_BEHAVIOUR_DIR");
    unsetenv("KORVAN_BEHAVIOUR_EMPTY");
}

class FileUtilitiesBehaviour : public testing::Test {
protected:
    // Permissions are restored first because a test may chmod the file to 0. Removing a file that
    // no test created just fails, and that is ignored.
    void TearDown() override {
        chmod(fileName.c_str(), 0644);
        std::remove(fileName.c_str());
    }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next line reads it.
    void createFile() { std::ofstream(fileName) << "content\n"; }

    const std::string fileName = testScratchName("fileUtilitiesBehaviour_") + ".txt";
};

TEST_F(FileUtilitiesBehaviour, IsRelative) {
    // An empty path counts as relative, and a lone "/" as absolute.
    EXPECT_TRUE(FileUtilities::isRelative(""));
    EXPECT_TRUE(FileUtilities::isRelative("../testData/input_ConfigurationParametersTest.yaml"));
    EXPECT_TRUE(FileUtilities::isRelative("file.txt"));
    EXPECT_FALSE(FileUtilities::isRelative("/"));
    EXPECT_FALSE(FileUtilities::isRelative("/tmp/file.txt"));
}

TEST_F(FileUtilitiesBehaviour, RemoveDeletesAnExistingFileSilently) {
    createFile();
    ASSERT_TRUE(FileUtilities::fileExists(fileName));
    clearCapturedLog();
    FileUtilities::remove(fileName);
    EXPECT_FALSE(FileUtilities::fileExists(fileName));
    EXPECT_EQ("", capturedLog().str());

    // A missing file is a silent no-op.
    FileUtilities::remove(fileName);
    EXPECT_EQ("", capturedLog().str());
}

TEST_F(FileUtilitiesBehaviour, UnreadableFileCountsAsAbsentAndIsLeftAlone) {
    // Root is not stopped by mode 0, so the file would still read as present.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root can read any file";
    }
    createFile();
    // With mode 0 the file exists but cannot be read. fileExists then answers false, so it checks
    // that a file can be opened, not merely that it is there.
    ASSERT_EQ(0, chmod(fileName.c_str(), 0));
    EXPECT_FALSE(FileUtilities::fileExists(fileName));
    clearCapturedLog();
    FileUtilities::remove(fileName);
    EXPECT_EQ("", capturedLog().str());
    struct stat status;
    // stat still succeeds, which shows that remove did not delete the unreadable file.
    EXPECT_EQ(0, stat(fileName.c_str(), &status));
}

TEST_F(FileUtilitiesBehaviour, FailedRemovalIsAWarning) {
    // A directory opens as a read stream, and a non-empty one cannot be removed, even by root.
    const std::string directory = fileName + ".d";
    const std::string inside = directory + "/file.txt";
    ASSERT_EQ(0, mkdir(directory.c_str(), 0755));
    std::ofstream(inside) << "content\n";

    clearCapturedLog();
    FileUtilities::remove(directory);
    // Exactly one warning with this text is logged, and the file inside survives.
    EXPECT_EQ(1, countWarnings("Couldn't remove the file: " + directory));
    EXPECT_TRUE(FileUtilities::fileExists(inside));

    // TearDown removes only fileName, so these are cleaned up here. The file goes first because
    // rmdir needs an empty directory.
    std::remove(inside.c_str());
    rmdir(directory.c_str());
}

TEST(UnitsBehaviour, ConversionsUseTheDegreesPerRadianFactor) {
    EXPECT_EQ(57.29577951308232, Constants::DEGREES_PER_RADIAN);
    EXPECT_EQ(0.22689280275926282, deg2rad(13.0));  // bit for bit, unlike 13 * pi / 180
    // The quotient 180 / PI and PI itself come back bit for bit, not just within a few units in
    // the last place.
    EXPECT_EQ(180. / Constants::PI, rad2deg(1.0));
    EXPECT_DOUBLE_EQ(Constants::PI / 180., deg2rad(1.0));
    EXPECT_EQ(Constants::PI, deg2rad(180.0));

    // The step 7.25 is exact in binary, so every degree value in the loop is exact; the round trip
    // only has to come back within EXPECT_DOUBLE_EQ's 4 units in the last place.
    for (double degrees = -720.0; degrees <= 720.0; degrees += 7.25) {
        SCOPED_TRACE(degrees);
        EXPECT_DOUBLE_EQ(degrees, rad2deg(deg2rad(degrees)));
    }
}

}  // namespace utilities_test
