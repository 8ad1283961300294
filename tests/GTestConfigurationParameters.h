/*
 * Each test builds its own ConfigurationParameters, either from the YAML test file or
 * default-constructed and empty, so values set in one test never reach another. The file path is
 * relative, so these tests pass only when run from a directory beside testData. Keys are paths
 * whose parts, separated by '/', name nested mappings, and a part may contain spaces. Missing
 * files and missing keys raise IllegalArgumentException, while failed conversions are only
 * required to throw something.
 */
#pragma once

// Reading rules of ConfigurationParameters: loading, typed getters and their conversions,
// missing keys and their message, setParameter() and sequences.
#include "ConfigurationParameters.h"
#include "ExceptionPrinters.h"
#include "Exceptions.h"
#include "TestLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ConfigurationParametersTest, Constructor) {
    logRunningTest();

    // No input.yaml is expected in the working directory, and the constructor must throw instead
    // of returning an empty configuration.
    ASSERT_THROW(ConfigurationParameters cp = ConfigurationParameters("input.yaml"),
                 IllegalArgumentException);
}

TEST(ConfigurationParametersTest, readGlobalValues) {
    logRunningTest();

    ConfigurationParameters cp("../testData/input_ConfigurationParametersTest.yaml");

    // Top-level keys are paths of a single part.
    EXPECT_STREQ("YAML Input File for 3rd Generation KORVAN Simulator",
                 cp.getString("Description").c_str());
    EXPECT_STREQ("Oda Venner", cp.getString("Author").c_str());
}

TEST(ConfigurationParametersTest, readGeneralValues) {
    logRunningTest();

    ConfigurationParameters cp("../testData/input_ConfigurationParametersTest.yaml");

    std::string location = cp.getString("General/ProjectLocation");
    EXPECT_STREQ("/Users/oda/Work/KORVAN", location.c_str());

    // Reading a key leaves the configuration unchanged.
    location = cp.getString("General/ProjectLocation");
    EXPECT_STREQ("/Users/oda/Work/KORVAN", location.c_str());
}

TEST(ConfigurationParametersTest, readObservingValues) {
    logRunningTest();

    ConfigurationParameters cp("../testData/input_ConfigurationParametersTest.yaml");

    EXPECT_EQ(23, cp.getInteger("Observing/ExposureTime"));
    EXPECT_STREQ("inputFiles/starField_RA180Dec-70.txt",
                 cp.getString("Observing/StarCatalogueFilename").c_str());
    // The expected absolute name is the General/ProjectLocation value, then a slash, then the
    // relative value read just above.
    EXPECT_STREQ("/Users/oda/Work/KORVAN/inputFiles/starField_RA180Dec-70.txt",
                 cp.getAbsoluteFilename("Observing/StarCatalogueFilename").c_str());
    EXPECT_STREQ("/Users/oda/Work/KORVAN/inputFiles/someInputFile.txt",
                 cp.getAbsoluteFilename("Observing/AbsoluteFilename").c_str());
    // EXPECT_DOUBLE_EQ allows a difference of a few units in the last place rather than requiring
    // an exact match.
    EXPECT_DOUBLE_EQ(0.1131, cp.getDouble("Observing/LightCollectingArea"));
}

TEST(ConfigurationParametersTest, readSpecialValues) {
    logRunningTest();

    ConfigurationParameters cp("../testData/input_ConfigurationParametersTest.yaml");

    EXPECT_EQ(0, cp.getInteger("Special Values/zero"));
    EXPECT_EQ(1, cp.getInteger("Special Values/one"));
    EXPECT_EQ(-1, cp.getInteger("Special Values/minus-one"));

    // 0 and 1 are not YAML booleans.
    ASSERT_ANY_THROW(cp.getBoolean("Special Values/zero"));
    ASSERT_ANY_THROW(cp.getBoolean("Special Values/one"));

    // Both the true/false and the yes/no spellings must read as booleans.
    EXPECT_TRUE(cp.getBoolean("Special Values/boolean-true"));
    EXPECT_FALSE(cp.getBoolean("Special Values/boolean-false"));
    EXPECT_TRUE(cp.getBoolean("Special Values/boolean-yes"));
    EXPECT_FALSE(cp.getBoolean("Special Values/boolean-no"));
}

TEST(ConfigurationParametersTest, testConversions) {
    logRunningTest();

    ConfigurationParameters cp("../testData/input_ConfigurationParametersTest.yaml");

    // An integer value reads as a double and as its original text, but getInteger refuses a
    // decimal value and getBoolean refuses an integer.
    EXPECT_DOUBLE_EQ(23.0, cp.getDouble("Observing/ExposureTime"));
    EXPECT_STREQ("23", cp.getString("Observing/ExposureTime").c_str());
    ASSERT_ANY_THROW(cp.getInteger("Observing/LightCollectingArea"));
    ASSERT_ANY_THROW(cp.getBoolean("Observing/ExposureTime"));
}

TEST(ConfigurationParametersTest, testNonExistingKey) {
    logRunningTest();

    ConfigurationParameters cp("../testData/input_ConfigurationParametersTest.yaml");

    // An unknown top-level key and an unknown key inside an existing mapping both raise
    // IllegalArgumentException.
    ASSERT_THROW(cp.getString("UnknownNode"), IllegalArgumentException);
    ASSERT_THROW(cp.getString("Special Values/UnknownSubNode"), IllegalArgumentException);

    // Caught by value: the exception classes must be copyable, and a copy logs nothing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcatch-value"
    try {
        cp.getString("Special Values/UnknownSubNode");
        // FAIL() returns from the test, so it is reached only when the getter does not throw.
        FAIL() << "This should never fail";
    } catch (IllegalArgumentException e) {
        // Only the message's prefix is compared, so the text after the quoted sub-field name may
        // change without failing the test.
        const std::string expected = "ConfigurationParameters: The sub-field \"UnknownSubNode\"";
        EXPECT_EQ(expected, std::string(e.what()).substr(0, expected.size()));
    }
#pragma GCC diagnostic pop

    // Every typed getter must report a missing key with the same exception type.
    ASSERT_THROW(cp.getBoolean("UnknownNode"), IllegalArgumentException);
    ASSERT_THROW(cp.getBoolean("Special Values/UnknownSubNode"), IllegalArgumentException);
    ASSERT_THROW(cp.getInteger("UnknownNode"), IllegalArgumentException);
    ASSERT_THROW(cp.getInteger("Special Values/UnknownSubNode"), IllegalArgumentException);
    ASSERT_THROW(cp.getDouble("UnknownNode"), IllegalArgumentException);
    ASSERT_THROW(cp.getDouble("Special Values/UnknownSubNode"), IllegalArgumentException);
    ASSERT_THROW(cp.getAbsoluteFilename("UnknownNode"), IllegalArgumentException);
    ASSERT_THROW(cp.getAbsoluteFilename("Special Values/UnknownSubNode"), IllegalArgumentException);
}

TEST(ConfigurationParametersTest, testSetNode) {
    logRunningTest();

    // Built without a file, so setParameter() starts from an empty configuration.
    ConfigurationParameters cp;
    std::string value;

    cp.setParameter("One New Key", "AFDEEBACFD");
    ASSERT_NO_THROW(value = cp.getString("One New Key"));
    ASSERT_STREQ("AFDEEBACFD", value.c_str());

    // Setting an existing key replaces its value.
    cp.setParameter("One New Key", "DFCABEEDFA");
    ASSERT_NO_THROW(value = cp.getString("One New Key"));
    ASSERT_STREQ("DFCABEEDFA", value.c_str());
}

TEST(ConfigurationParametersTest, testSetSubNode) {
    logRunningTest();

    ConfigurationParameters cp;
    std::string value;

    // A path through a mapping that does not exist yet must still be readable back, and the third
    // key is then added beside it under the same mapping.
    cp.setParameter("New Keys/Another New Key", "AFDEEBACFD");
    ASSERT_NO_THROW(value = cp.getString("New Keys/Another New Key"));
    ASSERT_STREQ("AFDEEBACFD", value.c_str());

    cp.setParameter("New Keys/Another New Key", "DFCABEEDFA");
    ASSERT_NO_THROW(value = cp.getString("New Keys/Another New Key"));
    ASSERT_STREQ("DFCABEEDFA", value.c_str());

    cp.setParameter("New Keys/Yet Another New Key", "FDBACEFDCB");
    ASSERT_NO_THROW(value = cp.getString("New Keys/Yet Another New Key"));
    ASSERT_STREQ("FDBACEFDCB", value.c_str());
}

TEST(ConfigurationParametersTest, Sequences) {
    logRunningTest();

    ConfigurationParameters cp("../testData/input_ConfigurationParametersTest.yaml");

    // The sequence is read as doubles in the order of the file.
    const std::vector<double> values = cp.getDoubleVector("Sequences/Polynomial/Coefficients");
    const std::vector<double> expected = {-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5};

    // Fatal, so that a vector of the wrong length ends the test before the loop indexes expected
    // past its end.
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t idx = 0; idx < values.size(); ++idx) {
        EXPECT_DOUBLE_EQ(expected[idx], values[idx]);
    }
}
