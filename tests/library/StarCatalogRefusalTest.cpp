// The star catalogue's fields: the first three of a line (right ascension, declination, V
// magnitude) must each be a number as a whole, or the run ends naming the file, the line and the
// field; text glued to a number ("10.0abc", "9.0,7") would otherwise read as the number. What
// follows the third field is not read. A declination beyond the poles ends the run the same way.
#include "ConfigurationParameters.h"
#include "Logger.h"
#include "Sky.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace star_catalog_refusal_test {

// The regular expression that matches the text as it stands.
std::string literally(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
        if (std::string("\\.^$|()[]{}*+?").find(c) != std::string::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

class StarCatalogRefusal : public testing::Test {
protected:
    void SetUp() override {
        catalogFile = (std::filesystem::current_path() /
                       (testScratchName("starCatalogRefusal_") + "_catalog.txt"))
                          .string();
    }

    void TearDown() override { std::remove(catalogFile.c_str()); }

    ConfigurationParameters configurationWithCatalog(const std::string& contents) {
        std::ofstream(catalogFile) << contents;
        ConfigurationParameters configuration;
        configuration.setParameter("ObservingParameters/StarCatalogFile", catalogFile);
        return configuration;
    }

    // "Sky: line <n> (star <n - 1>) of star catalog file <file> holds fewer than three numbers
    // (ra, dec, vmag): its field <f>, "<text>", is not a number".
    std::string notANumber(int line, int field, const std::string& text) const {
        return "Sky: line " + std::to_string(line) + " (star " + std::to_string(line - 1) +
               ") of star catalog file " + catalogFile +
               " holds fewer than three numbers (ra, dec, vmag): its field " +
               std::to_string(field) + ", \"" + text + "\", is not a number";
    }

    std::string catalogFile;
};

TEST_F(StarCatalogRefusal, AFieldThatIsNotWhollyANumberEndsTheRunNamingTheLine) {
    struct Case {
        std::string label;
        std::string contents;
        int line, field;
        std::string text;
    };
    const Case cases[] = {
        {"letters after the magnitude", "180.0 0.0 10.0abc\n", 1, 3, "10.0abc"},
        {"a decimal comma", "1 2 3\n180.01 0.01 9.0,7\n", 2, 3, "9.0,7"},
        {"a unit after the right ascension", "180deg 0 10\n", 1, 1, "180deg"},
        {"a declination of two numbers", "1 2 3\n4 5 6\n180 -70-1 10\n", 3, 2, "-70-1"},
        {"a number beyond a double", "1e400 0 10\n", 1, 1, "1e400"},
        {"not a number", "180 nan 10\n", 1, 2, "nan"},
        {"an infinite magnitude", "180 0 inf\n", 1, 3, "inf"},
        {"a hexadecimal number", "0x10 0 10\n", 1, 1, "0x10"},
        {"a comment glued to the magnitude", "180 0 10#bright\n", 1, 3, "10#bright"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ConfigurationParameters configuration = configurationWithCatalog(c.contents);
        EXPECT_EXIT(
            {
                Log.addOutputStream(std::cerr, Logger::ERROR);
                Sky sky(configuration);
            },
            testing::ExitedWithCode(1), literally(notANumber(c.line, c.field, c.text)));
    }
}

TEST_F(StarCatalogRefusal, ADeclinationBeyondThePolesEndsTheRunNamingTheLine) {
    struct Case {
        std::string contents;
        int line;
        std::string declination;
    };
    const Case cases[] = {
        {"180 90.5 10\n", 1, "90.5"},
        {"1 2 3\n180 -95 10\n", 2, "-95"},
        {"180 1e300 10\n", 1, "1e300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        ConfigurationParameters configuration = configurationWithCatalog(c.contents);
        EXPECT_EXIT(
            {
                Log.addOutputStream(std::cerr, Logger::ERROR);
                Sky sky(configuration);
            },
            testing::ExitedWithCode(1),
            literally("Sky: line " + std::to_string(c.line) + " (star " +
                      std::to_string(c.line - 1) + ") of star catalog file " + catalogFile +
                      " holds the declination " + c.declination +
                      " degrees, beyond the poles: it must be between -90 and 90 degrees"));
    }
}

TEST_F(StarCatalogRefusal, NumbersInEveryFormOfADecimalAndWhatFollowsTheThirdFieldAreRead) {
    struct Case {
        std::string label;
        std::string line;
        double raDeg, decDeg, vmag;
    };
    const Case cases[] = {
        {"signs, bare points and exponents", "+180. -.5 1e1", 180.0, -0.5, 10.0},
        {"tabs and spaces", "\t10\t -20   5.5  ", 10.0, -20.0, 5.5},
        {"a line ended by a carriage return", "10 -20 5.5\r", 10.0, -20.0, 5.5},
        {"further numbers and words", "10 -20 5.5 99 bright 3x", 10.0, -20.0, 5.5},
        {"a fourth field glued to text", "10 -20 5.5 9.0,7", 10.0, -20.0, 5.5},
        {"the north pole", "0 90 5", 0.0, 90.0, 5.0},
        {"the south pole", "400 -90 -1.5", 400.0, -90.0, -1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ConfigurationParameters configuration = configurationWithCatalog(c.line + "\n");
        Sky sky(configuration);
        const auto degrees = sky.getCoordinatesOfStarWithID(0, 57.29577951308232);
        EXPECT_DOUBLE_EQ(c.raDeg, degrees.first);
        EXPECT_DOUBLE_EQ(c.decDeg, degrees.second);
        EXPECT_EQ(c.vmag, sky.getVmagnitudeOfStarWithID(0));
    }
}

}  // namespace star_catalog_refusal_test
