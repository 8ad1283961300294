// setParameter() through a defined scalar or sequence: the key cannot be stored there, so it is
// refused with IllegalArgumentException naming the part in the way, and the document is left
// exactly as it was (yaml-cpp would throw its own exception from a scalar and silently turn a
// sequence into a mapping).
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "LogCapture.h"
#include "RefusalSupport.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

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
        fileName = std::string("setParameterRefusal_") +
                   testing::UnitTest::GetInstance()->current_test_info()->name() + ".yaml";
        std::ofstream(fileName) << kDocument;
        clearCapturedLog();
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    // The whole document as YAML text, through the top-level keys it holds.
    static std::string dump(ConfigurationParameters& configuration) {
        std::string text;
        for (const char* key : {"Count", "List", "Section"}) {
            text += std::string(key) + ": " + YAML::Dump(configuration.getNode(key)) + "\n";
        }
        return text;
    }

    std::string fileName;
};

}  // namespace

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
    ConfigurationParameters configuration(fileName);
    const std::string before = dump(configuration);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        clearCapturedLog();
        EXPECT_EQ("ConfigurationParameters: setParameter() cannot store \"" + std::string(c.key) +
                      "\": the field \"" + c.inTheWay + "\" holds a " + c.kind +
                      ", not a mapping, in the configuration file (" + fileName + ").",
                  refusalOf([&] { configuration.setParameter(c.key, "x"); }));
        EXPECT_EQ(before, dump(configuration));
        // Only the exception's own ERROR line; no overwrite warning.
        EXPECT_EQ(1u, capturedLines().size());
    }
    EXPECT_EQ(23, configuration.getInteger("Count"));
    EXPECT_EQ(std::vector<double>({1.0, 2.0, 3.0}), configuration.getDoubleVector("List"));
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
    configuration.setParameter("Missing/Path/Key", "7");
    EXPECT_EQ(7, configuration.getInteger("Missing/Path/Key"));
}
