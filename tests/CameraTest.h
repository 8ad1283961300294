#pragma once

// Fixture of the camera tests: each test gets the camera test configuration, loaded afresh, and a
// newly created scratch HDF5 output file, which is closed and deleted after the test.
#include "ConfigurationParameters.h"
#include "FileUtilities.h"
#include "HDF5File.h"

#include <gtest/gtest.h>

#include <string>

class CameraTest : public testing::Test {
protected:
    CameraTest() : hdf5FileName("cameraTest.hdf5") {}

    void SetUp() override {
        configParams = ConfigurationParameters("../testData/input_CameraTest.yaml");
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
