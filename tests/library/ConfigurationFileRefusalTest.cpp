// What a loaded configuration would hide is refused when the file is read: a key given twice in
// one mapping (the look-up would see only the first, and a second, partial section would be lost
// whole) and a second YAML document (loading reads only the first). The refusal names the file,
// the key and the lines. Files without either load as before.
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "LogCapture.h"
#include "RefusalSupport.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace configuration_file_refusal_test {

class ConfigurationFileRefusal : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("configurationFileRefusal_") + ".yaml";
        clearCapturedLog();
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    void writeFile(const std::string& content) { std::ofstream(fileName) << content; }

    std::string twice(const std::string& key, const std::string& places) const {
        return "ConfigurationParameters: The key \"" + key +
               "\" is given twice in the configuration file (" + fileName + "), " + places + ".";
    }

    std::string documents(const std::string& line) const {
        return "ConfigurationParameters: The configuration file (" + fileName +
               ") holds more than one YAML document: the second begins on line " + line + ".";
    }

    std::string fileName;
};

TEST_F(ConfigurationFileRefusal, AKeyGivenTwiceOrASecondDocumentIsRefusedWithItsLines) {
    struct Case {
        std::string label;
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {"a key twice in a section", "CCD:\n    Gain: 25\n    Gain: [1, 2]\n",
         twice("CCD/Gain", "on line 2 and on line 3")},
        {"a second, partial section",
         "CCD:\n    Gain: 25\n    Bias: 3\nPSF:\n    Model: Gaussian\nCCD:\n    Gain: 30\n",
         twice("CCD", "on line 1 and on line 6")},
        {"a top-level key twice", "Description: one\nOther: 1\nDescription: two\n",
         twice("Description", "on line 1 and on line 3")},
        {"the same text quoted and plain", "CCD:\n    Gain: 25\n    \"Gain\": 26\n",
         twice("CCD/Gain", "on line 2 and on line 3")},
        {"a flow mapping of one line", "CCD: {Gain: 25, Bias: 3, Gain: 26}\n",
         twice("CCD/Gain", "on line 1 (columns 7 and 26)")},
        {"three levels down",
         "Sequences:\n    Polynomial:\n        Coefficients: [1, 2]\n"
         "        Degree: 1\n        Coefficients: [3]\n",
         twice("Sequences/Polynomial/Coefficients", "on line 3 and on line 5")},
        {"a mapping in a sequence", "List:\n    - {x: 1, y: 2}\n    - x: 1\n      x: 3\n",
         twice("List[1]/x", "on line 3 and on line 4")},
        {"the empty name twice", "\"\": 1\nOther: 2\n'': 3\n",
         twice("", "on line 1 and on line 3")},
        {"two documents", "CCD:\n    Gain: 25\n---\nCCD:\n    Gain: 30\n", documents("3")},
        {"a document and an empty one", "CCD:\n    Gain: 25\n---\n", documents("3")},
        {"three documents", "--- \na: 1\n--- \nb: 2\n--- \nc: 3\n", documents("3")},
        {"a document after its end marker", "a: 1\n...\nb: 2\n", documents("3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(c.content);
        clearCapturedLog();
        EXPECT_EQ(c.message, refusalOf([&] { ConfigurationParameters configuration(fileName); }));
        // The refusal logs its message once, as every IllegalArgumentException does.
        EXPECT_EQ(1, countErrors(c.message));
    }
}

TEST_F(ConfigurationFileRefusal, KeysThatDifferOrRecurOnlyInOtherMappingsLoad) {
    struct Case {
        std::string label;
        std::string content;
        std::string key;    // read back with getString
        std::string value;  // what it must give
    };
    const Case cases[] = {
        {"the same key in two sections", "CCD:\n    Gain: 25\nPSF:\n    Gain: 3\n", "PSF/Gain",
         "3"},
        {"keys that differ in case", "CCD:\n    Gain: 25\n    gain: 26\n", "CCD/gain", "26"},
        {"the same key in two elements of a sequence", "List:\n    - x: 1\n    - x: 2\nKey: 7\n",
         "Key", "7"},
        {"an alias as a value", "Base: &b 5\nCCD:\n    Gain: *b\n    Bias: *b\n", "CCD/Bias", "5"},
        {"one document between markers", "---\nCCD:\n    Gain: 25\n...\n", "CCD/Gain", "25"},
        {"a comment after the end marker", "CCD:\n    Gain: 25\n...\n# the end\n", "CCD/Gain",
         "25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(c.content);
        std::string value;
        EXPECT_EQ("(nothing thrown)", refusalOf([&] {
                      ConfigurationParameters configuration(fileName);
                      value = configuration.getString(c.key);
                  }));
        EXPECT_EQ(c.value, value);
    }

    // An empty file is one empty document: nothing to refuse, and every key missing.
    writeFile("");
    EXPECT_EQ(
        "ConfigurationParameters: The field \"CCD\" is not available in the configuration "
        "file (" +
            fileName + ").",
        refusalOf([&] { ConfigurationParameters(fileName).getString("CCD/Gain"); }));
}

// The test data of both programs hold every key once, in one document.
TEST_F(ConfigurationFileRefusal, TheTestConfigurationsLoad) {
    for (const char* name :
         {"../testData/input_ConfigurationParametersTest.yaml", "../testData/input_CameraTest.yaml",
          "../testData/input_DetectorTest.yaml", "../testData/input_PointSpreadFunctionTest.yaml",
          "../testData/detectorBehaviour.yaml"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ("(nothing thrown)", refusalOf([&] { ConfigurationParameters read(name); }));
    }
}

}  // namespace configuration_file_refusal_test
