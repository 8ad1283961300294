#pragma once

// Base fixture of the optics behaviour tests: scratch files with names unique to the test
// (prefix + test name + tag), removed again in TearDown, and an output file that a test can
// renew whenever a table row needs an empty one. The log is captured and cleared before each test.
#include "HDF5File.h"
#include "LogCapture.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

class OpticsScratchFiles : public testing::Test {
protected:
    explicit OpticsScratchFiles(std::string prefix) : prefix(std::move(prefix)) {}

    void SetUp() override {
        scratchFiles.setPrefix(testScratchName(prefix) + "_");
        capturedLog();
        clearCapturedLog();
    }

    void TearDown() override {
        output.close();
        scratchFiles.removeAll();
    }

    // A scratch file name of this test, absent on return and removed in TearDown.
    std::string scratch(const std::string& tag, const std::string& extension = ".hdf5") {
        return scratchFiles.add(tag + extension);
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
    ScratchFiles scratchFiles;
};
