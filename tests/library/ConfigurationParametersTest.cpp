// Key-path walk, messages, conversions, file names and setParameter() of ConfigurationParameters,
// on scratch YAML files written by the tests.
// Refusals: SetParameterRefusal below, ConfigurationFileRefusalTest.cpp, InputPathRefusalTest.cpp.
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "LogCapture.h"
#include "RefusalSupport.h"
#include "TestScratch.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace configuration_parameters_test {

// Each entry serves some test below. Big is 2^32 + 1, too large for a 32-bit int but fine as a
// long. .inf, -.inf and .nan are YAML's special floats. Empty has a null value. Nested and Text
// are sequences that cannot be read as plain numbers. The ENV['KORVAN_CP_DATA'] part is replaced
// by getAbsoluteFilename.
const char* const kConfiguration = R"(Description: scratch configuration
"": a value under the empty name
General:
    ProjectLocation: /project/root
Files:
    Relative: inputFiles/stars.txt
    Absolute: /absolute/stars.txt
    FromEnvironment: ENV['KORVAN_CP_DATA']/psf.hdf5
Numbers:
    Scalar: 2.5
    Big: 4294967297
    Infinity: .inf
    MinusInfinity: -.inf
    NotANumber: .nan
    Empty:
    Mapping:
        a: 1
        b: 2
    Nested: [1.0, [2.0], 3.0]
    Text: [1.0, abc]
Sequences:
    Polynomial:
        Coefficients: [-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5]
)";

// Before every test, the fixture writes the scratch file afresh and clears the captured log, so
// the log counts see only that test's lines.
class ConfigurationParametersBehaviour : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("configurationBehaviour_") + ".yaml";
        writeFile(kConfiguration);
        clearCapturedLog();
    }

    // std::remove also deletes an empty directory, which is what
    // DirectoryIsRefusedLikeAFileThatCannotBeRead leaves under this name.
    void TearDown() override { std::remove(fileName.c_str()); }

    // The temporary stream truncates the file, and it flushes and closes at the end of the
    // statement, so the file is complete before it is read.
    void writeFile(const std::string& content) { std::ofstream(fileName) << content; }

    std::string fileName;
};

// The name is built but never written, so the file does not exist. The constructor must throw
// exactly IllegalArgumentException with this text, and log it once as an error.
TEST_F(ConfigurationParametersBehaviour, MissingFileIsRefusedWithItsName) {
    const std::string missing = testScratchName("configurationBehaviour_") + "_missing.yaml";
    const std::string message = "ConfigurationParameters: File (" + missing +
                                ") passed as an argument to ConfigurationParameters does not "
                                "exist.";
    try {
        ConfigurationParameters configuration(missing);
        FAIL() << "a missing file was accepted";
    } catch (const IllegalArgumentException& exception) {
        EXPECT_EQ(message, exception.what());
    }
    EXPECT_EQ(1, countErrors(message));
}

TEST_F(ConfigurationParametersBehaviour, DirectoryIsRefusedLikeAFileThatCannotBeRead) {
    // The scratch file is removed first, because create_directory returns false when the name
    // already exists.
    std::remove(fileName.c_str());
    ASSERT_TRUE(std::filesystem::create_directory(fileName));
    const std::string message = "ConfigurationParameters: File (" + fileName +
                                ") passed as an argument to ConfigurationParameters cannot be "
                                "read: it is a directory.";
    EXPECT_EQ(message, refusalOf([&] { ConfigurationParameters configuration(fileName); }));
    EXPECT_EQ(1, countErrors(message));
}

// An unclosed flow sequence: the parser's own exception reaches the caller, and nothing is logged.
TEST_F(ConfigurationParametersBehaviour, MalformedFileRaisesTheParserErrorUnlogged) {
    writeFile("Key: [1, 2\n");
    EXPECT_THROW(ConfigurationParameters configuration(fileName), YAML::ParserException);
    EXPECT_EQ("", capturedLog().str());
}

// Look-ups stop at the first part of the path that is missing and name the path up to there. For
// example, "Unknown/Sub" reports "Unknown", and "Numbers//a" reports the empty sub-field under
// "Numbers". A name looked up inside a sequence or a null value is reported as missing in the same
// way.
TEST_F(ConfigurationParametersBehaviour, MissingKeysNameThePathFoundSoFar) {
    ConfigurationParameters configuration(fileName);
    const std::string inFile = " is not available in the configuration file (" + fileName + ").";
    struct Case {
        std::string key;
        std::string message;
    };
    const Case cases[] = {
        {"Unknown", "ConfigurationParameters: The field \"Unknown\"" + inFile},
        {"Unknown/Sub", "ConfigurationParameters: The field \"Unknown\"" + inFile},
        {"General/Unknown",
         "ConfigurationParameters: The sub-field \"Unknown\" of field \"General\"" + inFile},
        {"Numbers/Mapping/c",
         "ConfigurationParameters: The sub-field \"c\" of field \"Numbers/Mapping\"" + inFile},
        {"Numbers//a", "ConfigurationParameters: The sub-field \"\" of field \"Numbers\"" + inFile},
        {"", "ConfigurationParameters: The field \"\"" + inFile},
        // A name looked up in a sequence or an empty value is simply not there.
        {"Sequences/Polynomial/Coefficients/x",
         "ConfigurationParameters: The sub-field \"x\" of field "
         "\"Sequences/Polynomial/Coefficients\"" +
             inFile},
        {"Numbers/Empty/x",
         "ConfigurationParameters: The sub-field \"x\" of field \"Numbers/Empty\"" + inFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("key \"" + c.key + "\"");
        clearCapturedLog();
        try {
            configuration.getNode(c.key);
            ADD_FAILURE() << "no exception";
        } catch (const IllegalArgumentException& exception) {
            EXPECT_EQ(c.message, exception.what());
        }
        // Each refusal is logged exactly once, and the log is cleared before each case.
        EXPECT_EQ(1, countErrors(c.message));
    }

    // Failed look-ups leave the document as it was.
    EXPECT_EQ(7u, configuration.getDoubleVector("Sequences/Polynomial/Coefficients").size());
    // yaml-cpp's non-const subscript turns a null node into a map. This shows that the failed
    // look-up of "Numbers/Empty/x" left the value null.
    EXPECT_TRUE(configuration.getNode("Numbers/Empty").IsNull());
}

// Without a file, the file name is empty, so the message ends in "()".
TEST_F(ConfigurationParametersBehaviour, ConfigurationWithoutFileNamesAnEmptyFile) {
    ConfigurationParameters configuration;
    try {
        configuration.getString("Section/Key");
        FAIL() << "no exception";
    } catch (const IllegalArgumentException& exception) {
        EXPECT_EQ(
            "ConfigurationParameters: The field \"Section\" is not available in the "
            "configuration file ().",
            std::string(exception.what()));
    }
}

// Conversion and subscript errors from yaml-cpp pass through unlogged. "Description" is a scalar
// and cannot be subscripted; a mapping or a null cannot be read as a string; 2.5 is not an
// integer; and 4294967297 does not fit the int that getInteger returns.
TEST_F(ConfigurationParametersBehaviour, YamlErrorsReachTheCallerUnlogged) {
    ConfigurationParameters configuration(fileName);
    EXPECT_THROW(configuration.getString("Description/Sub"), YAML::BadSubscript);
    EXPECT_THROW(configuration.getString("General"), YAML::BadConversion);
    EXPECT_THROW(configuration.getString("Numbers/Empty"), YAML::BadConversion);
    EXPECT_THROW(configuration.getInteger("Numbers/Scalar"), YAML::BadConversion);
    EXPECT_THROW(configuration.getInteger("Numbers/Big"), YAML::BadConversion);
    EXPECT_THROW(configuration.getDouble("Description"), YAML::BadConversion);
    EXPECT_EQ("", capturedLog().str());
}

TEST_F(ConfigurationParametersBehaviour, ScalarConversions) {
    ConfigurationParameters configuration(fileName);
    EXPECT_TRUE(configuration.getNode("General").IsMap());
    // The same node reads as a long and, as a string, keeps its text from the file.
    EXPECT_EQ(4294967297L, configuration.getLong("Numbers/Big"));
    EXPECT_EQ("4294967297", configuration.getString("Numbers/Big"));
    EXPECT_DOUBLE_EQ(2.5, configuration.getDouble("Numbers/Scalar"));
    EXPECT_EQ(HUGE_VAL, configuration.getDouble("Numbers/Infinity"));
    EXPECT_EQ(-HUGE_VAL, configuration.getDouble("Numbers/MinusInfinity"));
    EXPECT_TRUE(std::isnan(configuration.getDouble("Numbers/NotANumber")));
}

// The words accepted as booleans are the lower-case, capitalised and upper-case spellings. Mixed
// case, digits and the empty text throw BadConversion. Each setParameter overwrites the same
// "Flag" key.
TEST_F(ConfigurationParametersBehaviour, BooleanWords) {
    ConfigurationParameters configuration;
    const char* const trueWords[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                     "True", "TRUE", "on",  "On",  "ON"};
    const char* const falseWords[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                      "False", "FALSE", "off", "Off", "OFF"};
    const char* const notBooleans[] = {"0", "1", "yES", "tRUE", "maybe", ""};
    for (const char* word : trueWords) {
        SCOPED_TRACE(word);
        configuration.setParameter("Flag", word);
        EXPECT_TRUE(configuration.getBoolean("Flag"));
    }
    for (const char* word : falseWords) {
        SCOPED_TRACE(word);
        configuration.setParameter("Flag", word);
        EXPECT_FALSE(configuration.getBoolean("Flag"));
    }
    for (const char* word : notBooleans) {
        SCOPED_TRACE(word);
        configuration.setParameter("Flag", word);
        EXPECT_THROW(configuration.getBoolean("Flag"), YAML::BadConversion);
    }
}

TEST_F(ConfigurationParametersBehaviour, DoubleVectors) {
    ConfigurationParameters configuration(fileName);
    EXPECT_EQ((std::vector<double>{-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5}),
              configuration.getDoubleVector("Sequences/Polynomial/Coefficients"));
    // A scalar or a null gives an empty vector rather than an error. A nested sequence or a text
    // element throws yaml-cpp's BadConversion.
    EXPECT_TRUE(configuration.getDoubleVector("Numbers/Scalar").empty());
    EXPECT_TRUE(configuration.getDoubleVector("Numbers/Empty").empty());
    EXPECT_THROW(configuration.getDoubleVector("Numbers/Nested"), YAML::BadConversion);
    EXPECT_THROW(configuration.getDoubleVector("Numbers/Text"), YAML::BadConversion);

    clearCapturedLog();
    // A mapping is refused with the library's own exception and logged once.
    EXPECT_THROW(configuration.getDoubleVector("Numbers/Mapping"), IllegalArgumentException);
    EXPECT_EQ(1, countErrors("ConfigurationParameters: The field \"Numbers/Mapping\" in the "
                             "configuration file (" +
                             fileName + ") is a mapping, not a sequence of numbers."));
}

// 70000 elements is more than 65535, so a count that wrapped at 16 bits would show up as a wrong
// size.
TEST_F(ConfigurationParametersBehaviour, LongSequencesAreReadWhole) {
    // More elements than a 16-bit count can hold.
    constexpr std::size_t kLength = 70000;
    std::string content = "Long: [";
    for (std::size_t i = 0; i < kLength; ++i) {
        // No separator before the first element, so the text reads "[0, 1, ...]".
        content += (i == 0 ? "" : ", ") + std::to_string(i);
    }
    writeFile(content + "]\n");

    ConfigurationParameters configuration(fileName);
    const std::vector<double> values = configuration.getDoubleVector("Long");
    ASSERT_EQ(kLength, values.size());
    EXPECT_EQ(0.0, values.front());
    EXPECT_EQ(static_cast<double>(kLength - 1), values.back());
}

TEST_F(ConfigurationParametersBehaviour, AbsoluteFilenames) {
    ConfigurationParameters configuration(fileName);
    // A relative name is joined to General/ProjectLocation, while an absolute name is returned as
    // it is.
    EXPECT_EQ("/project/root/inputFiles/stars.txt",
              configuration.getAbsoluteFilename("Files/Relative"));
    EXPECT_EQ("/absolute/stars.txt", configuration.getAbsoluteFilename("Files/Absolute"));

    setenv("KORVAN_CP_DATA", "/data/korvan", 1);
    EXPECT_EQ("/data/korvan/psf.hdf5", configuration.getAbsoluteFilename("Files/FromEnvironment"));

    // An unset variable stays in the name, which is then relative to the project.
    unsetenv("KORVAN_CP_DATA");
    clearCapturedLog();
    // The log is cleared just before this call, so that exactly one warning about the unset
    // variable is counted.
    EXPECT_EQ("/project/root/ENV['KORVAN_CP_DATA']/psf.hdf5",
              configuration.getAbsoluteFilename("Files/FromEnvironment"));
    EXPECT_EQ(
        1, countWarnings("replaceEnvironmentVariable: Environment variable KORVAN_CP_DATA doesn't "
                         "exist."));

    // The project location is substituted as well.
    setenv("KORVAN_CP_ROOT", "/elsewhere", 1);
    // ENV['...'] in the project location is replaced too, before the relative name is joined to
    // it.
    configuration.setParameter("General/ProjectLocation", "ENV['KORVAN_CP_ROOT']/project");
    EXPECT_EQ("/elsewhere/project/inputFiles/stars.txt",
              configuration.getAbsoluteFilename("Files/Relative"));
    unsetenv("KORVAN_CP_ROOT");

    // With no project location, a relative name cannot be made absolute and is refused, but an
    // absolute one is still returned.
    ConfigurationParameters withoutProject;
    withoutProject.setParameter("Name", "relative.txt");
    EXPECT_THROW(withoutProject.getAbsoluteFilename("Name"), IllegalArgumentException);
    withoutProject.setParameter("Name", "/absolute.txt");
    EXPECT_EQ("/absolute.txt", withoutProject.getAbsoluteFilename("Name"));
}

// Only a second value for the same full key warns. A new sibling under an existing section does
// not. Each step starts from a cleared log, so the checks see only that call's lines.
TEST_F(ConfigurationParametersBehaviour, SetParameterWarnsOnlyWhenOverwriting) {
    ConfigurationParameters configuration;
    struct Step {
        std::string key;
        std::string value;
        std::string warning;  // empty when none is expected
    };
    const Step steps[] = {
        {"Top", "1", ""},
        {"Top", "2", "ConfigurationParameters: setParameter() overwrites node \"Top"},
        {"Section/Key", "3", ""},
        {"Section/Other", "4", ""},
        {"Section/Key", "5",
         "ConfigurationParameters: setParameter() overwrites subnode \"Key\" of node \"Section"},
        {"A/B/C", "6", ""},
        {"A/B/D", "7", ""},
        {"A/B/C", "8",
         "ConfigurationParameters: setParameter() overwrites subnode \"C\" of node \"A/B"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.key + " = " + step.value);
        clearCapturedLog();
        configuration.setParameter(step.key, step.value);
        if (step.warning.empty()) {
            EXPECT_EQ("", capturedLog().str());
        } else {
            EXPECT_EQ(1, countWarnings(step.warning));
            // The overwrite warning is the only line logged for that call.
            EXPECT_EQ(1u, capturedLines().size());
        }
        EXPECT_EQ(step.value, configuration.getString(step.key));
    }

    // Values set as text convert like values read from a file; siblings survive.
    EXPECT_EQ(2, configuration.getInteger("Top"));
    // Writing new keys under "Section" and "A/B" did not drop the keys that were already there.
    EXPECT_EQ(4, configuration.getInteger("Section/Other"));
    EXPECT_EQ(7, configuration.getInteger("A/B/D"));
    EXPECT_EQ(8, configuration.getInteger("A/B/C"));
    // "A/B" holds exactly "C" and "D", so overwriting "C" did not add a second entry.
    EXPECT_EQ(2u, configuration.getNode("A/B").size());

    // The empty key is refused.
    EXPECT_THROW(configuration.setParameter("", "x"), IllegalArgumentException);
}

TEST_F(ConfigurationParametersBehaviour, SetParameterReplacesSequencesButNotBelowScalars) {
    ConfigurationParameters configuration(fileName);
    // A sequence named by the whole key is replaced by the scalar.
    configuration.setParameter("Sequences/Polynomial/Coefficients", "3.5");
    EXPECT_DOUBLE_EQ(3.5, configuration.getDouble("Sequences/Polynomial/Coefficients"));
    // A key below a scalar is refused, and the scalar keeps its value.
    EXPECT_THROW(configuration.setParameter("Description/Sub", "x"), IllegalArgumentException);
    EXPECT_EQ("scratch configuration", configuration.getString("Description"));
}

// A copy and its original share one document, so values changed or added through the copy are read
// back through the original.
TEST_F(ConfigurationParametersBehaviour, CopiesShareTheDocument) {
    ConfigurationParameters original(fileName);
    ConfigurationParameters copy(original);
    copy.setParameter("Numbers/Scalar", "7.5");
    copy.setParameter("New/Key", "added");
    EXPECT_DOUBLE_EQ(7.5, original.getDouble("Numbers/Scalar"));
    EXPECT_EQ("added", original.getString("New/Key"));

    // Also a configuration without file, copied before its first value is set.
    ConfigurationParameters empty;
    // The copy is made before any value exists, yet a key set through the copy is still seen by
    // the original.
    ConfigurationParameters emptyCopy(empty);
    emptyCopy.setParameter("Key", "shared");
    EXPECT_EQ("shared", empty.getString("Key"));
}

// setParameter() through a defined scalar or sequence: the key cannot be stored there, so it is
// refused with IllegalArgumentException naming the part in the way, and the document is left
// exactly as it was (yaml-cpp would throw its own exception from a scalar and silently turn a
// sequence into a mapping).

const char* const kDocument = R"(Count: 23
List: [1, 2, 3]
Section:
    Value: 1.5
    Items: [a, b]
    Empty:
)";

class SetParameterRefusal : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("setParameterRefusal_") + ".yaml";
        std::ofstream(fileName) << kDocument;
        clearCapturedLog();
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    // The whole document as YAML text, through the top-level keys it holds.
    static std::string dump(ConfigurationParameters& configuration) {
        // The three top-level keys cover the whole of kDocument, so comparing two dumps shows
        // whether a refused call changed anything.
        std::string text;
        for (const char* key : {"Count", "List", "Section"}) {
            text += std::string(key) + ": " + YAML::Dump(configuration.getNode(key)) + "\n";
        }
        return text;
    }

    std::string fileName;
};

TEST_F(SetParameterRefusal, KeysBelowAScalarOrASequenceAreRefusedAndChangeNothing) {
    const struct {
        const char* key;
        const char* inTheWay;
        const char* kind;
    } cases[] = {
        {"Count/Sub", "Count", "scalar"},
        {"Count/Sub/Deeper", "Count", "scalar"},
        {"List/Sub", "List", "sequence"},
        {"List/0", "List", "sequence"},
        {"Section/Value/Deeper", "Section/Value", "scalar"},
        {"Section/Items/x", "Section/Items", "sequence"},
        {"Section/Items/x/y", "Section/Items", "sequence"},
    };
    // One configuration serves every case, and each refusal must leave the dump equal to the one
    // taken here.
    ConfigurationParameters configuration(fileName);
    const std::string before = dump(configuration);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        clearCapturedLog();
        EXPECT_EQ("ConfigurationParameters: setParameter() cannot store \"" + std::string(c.key) +
                      "\": the field \"" + c.inTheWay + "\" holds a " + c.kind +
                      ", not a mapping, in the configuration file (" + fileName + ").",
                  refusalOf([&] { configuration.setParameter(c.key, "x"); }));
        // The document must be unchanged after the refusal, including a sequence that yaml-cpp
        // might otherwise have turned into a mapping.
        EXPECT_EQ(before, dump(configuration));
        // Only the exception's own ERROR line; no overwrite warning.
        EXPECT_EQ(1u, capturedLines().size());
    }
    EXPECT_EQ(23, configuration.getInteger("Count"));
    EXPECT_EQ(std::vector<double>({1.0, 2.0, 3.0}), configuration.getDoubleVector("List"));
}

TEST_F(SetParameterRefusal, DocumentsWhoseRootIsAScalarOrASequenceAreRefusedAndKeptAsTheyAre) {
    const struct {
        const char* document;
        const char* key;
        const char* kind;
    } cases[] = {
        {"just a text\n", "Key", "scalar"},
        {"just a text\n", "Section/Key", "scalar"},
        {"[1, 2, 3]\n", "Key", "sequence"},
        {"- a\n- b\n", "Section/Key", "sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.document) + c.key);
        // The scratch file is overwritten with this case's document before it is loaded.
        std::ofstream(fileName) << c.document;
        ConfigurationParameters configuration(fileName);
        const std::string message = "ConfigurationParameters: setParameter() cannot store \"" +
                                    std::string(c.key) + "\": the document's root holds a " +
                                    c.kind + ", not a mapping, in the configuration file (" +
                                    fileName + ").";
        clearCapturedLog();
        // Refused again: the root is still what it was, not a mapping made by the first call.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(message, refusalOf([&] { configuration.setParameter(c.key, "x"); }));
        }
        // Each of the two refusals logs its message once, and nothing else is logged.
        EXPECT_EQ(2, countErrors(message));
        EXPECT_EQ(2u, capturedLines().size());
    }
}

TEST_F(SetParameterRefusal, ValuesThatReplaceOrFillAnEmptyValueAreStillStored) {
    ConfigurationParameters configuration(fileName);
    // An empty value takes keys like a missing one; a sequence or scalar named by the whole key
    // is replaced.
    configuration.setParameter("Section/Empty/New", "4");
    EXPECT_EQ(4, configuration.getInteger("Section/Empty/New"));
    configuration.setParameter("List", "5");
    EXPECT_EQ(5, configuration.getInteger("List"));
    configuration.setParameter("Section/Items", "6");
    EXPECT_EQ(6, configuration.getInteger("Section/Items"));
    // Missing sections along the path are created.
    configuration.setParameter("Missing/Path/Key", "7");
    EXPECT_EQ(7, configuration.getInteger("Missing/Path/Key"));
}

}  // namespace configuration_parameters_test
