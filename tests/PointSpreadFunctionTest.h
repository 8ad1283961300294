#pragma once

// Fixture of the PSF tests: each test gets the PSF test configuration, loaded afresh, and a newly
// created scratch HDF5 output file, which is closed and deleted after the test.
#include "ConfigurationParameters.h"
#include "FileUtilities.h"
#include "HDF5File.h"

#include <gtest/gtest.h>

#include <string>

class PointSpreadFunctionTest : public testing::Test {
protected:
    PointSpreadFunctionTest() : hdf5FileName("pointSpreadFunctionTest.hdf5") {}

    void SetUp() override {
        configParams = ConfigurationParameters("../testData/input_PointSpreadFunctionTest.yaml");
        hdf5File.open(hdf5FileName, true);
    }

    void TearDown() override {
        hdf5File.close();
        FileUtilities::remove(hdf5FileName);
    }

    std::string hdf5FileName;
    ConfigurationParameters configParams;
    HDF5File hdf5File;
};
