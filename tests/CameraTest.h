#pragma once

// Fixture of the camera tests: each test gets the camera test configuration, loaded afresh, and a
// newly created scratch HDF5 output file, which is closed and deleted after the test.
#include "ConfigurationParameters.h"
#include "FixtureFiles.h"
#include "HDF5File.h"
#include "MyCamera.h"
#include "SimulationChain.h"

#include <gtest/gtest.h>

#include <string>

class CameraTest : public testing::Test {
protected:
    CameraTest() : hdf5FileName("cameraTest.hdf5") {}

    void SetUp() override {
        loadConfigurationAndCreateScratchFile("../testData/input_CameraTest.yaml", configParams,
                                              hdf5File, hdf5FileName);
    }

    void TearDown() override { closeAndRemoveScratchFile(hdf5File, hdf5FileName); }

    std::string hdf5FileName;
    ConfigurationParameters configParams;
    HDF5File hdf5File;
};

// The chain of the camera tests: jitter generator, platform, telescope, sky, MyCamera, on the
// fixture's configuration and output file. A test that builds something between the sky and the
// camera builds the chain in front of the camera, then its own MyCamera.
using CameraChain = ChainUpToCamera<MyCamera, SkyOrder::afterTelescope>;
using CameraChainUpToSky = ChainInFrontOfCamera<SkyOrder::afterTelescope>;
