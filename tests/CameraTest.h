#pragma once

// Fixture of the camera tests: each test gets the camera test configuration, loaded afresh, and a
// newly created scratch HDF5 output file, which is closed and deleted after the test.
#include "ConfigurationParameters.h"
#include "FixtureFiles.h"
#include "HDF5File.h"
#include "JitterFromRedNoise.h"
#include "Platform.h"
#include "Sky.h"
#include "Telescope.h"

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

// The chain of a camera test up to the sky, on the fixture's configuration and output file; each
// test builds its MyCamera on the telescope and the sky. The members are built in this order and
// destroyed in reverse order; the platform reads a copy of the configuration.
struct CameraChainUpToSky {
    CameraChainUpToSky(ConfigurationParameters& configuration, HDF5File& hdf5File)
        : jitterGenerator(configuration),
          platform(configuration, hdf5File, jitterGenerator),
          telescope(configuration, hdf5File, platform),
          sky(configuration) {}

    JitterFromRedNoise jitterGenerator;
    Platform platform;
    Telescope telescope;
    Sky sky;
};
