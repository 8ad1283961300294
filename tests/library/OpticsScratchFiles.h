#pragma once

// Base fixture of the optics behaviour tests: scratch files with names unique to the test
// (prefix + test name + tag), removed again in TearDown, and an output file that a test can
// renew whenever a table row needs an empty one. The log is captured and cleared before each test.
#include "FileUtilities.h"
#include "HDF5File.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

class OpticsScratchFiles : public testing::Test {
protected:
    explicit OpticsScratchFiles(std::string prefix) : prefix(std::move(prefix)) {}

    void SetUp() override {
        capturedLog();
        clearCapturedLog();
    }

    void TearDown() override {
        output.close();
        for (const std::string& name : scratchFiles) {
            FileUtilities::remove(name);
        }
    }

    // A scratch file name of this test, absent on return and removed in TearDown.
    std::string scratch(const std::string& tag, const std::string& extension = ".hdf5") {
        const std::string name = prefix +
                                 testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 "_" + tag + extension;
        FileUtilities::remove(name);
        scratchFiles.push_back(name);
        return name;
    }

    // Closes the current output file and opens a new, empty one.
    void renewOutput(const std::string& tag) {
        output.close();
        outputName = scratch(tag);
        output.open(outputName, false);
    }

    std::string outputName;
    HDF5File output;

private:
    std::string prefix;
    std::vector<std::string> scratchFiles;
};
