#pragma once

// Fixture of the detector tests: each test gets the detector test configuration, loaded afresh,
// and a newly created scratch HDF5 output file, which is closed and deleted after the test.
// Also holds the transfer-by-transfer model of charge-transfer inefficiency against which the
// detector's closed-form applyCte is checked, and the chain that the detector tests build.
#include "ConfigurationParameters.h"
#include "HDF5File.h"
#include "MyDetector.h"
#include "SimulationChain.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <string>

class DetectorTest : public testing::Test {
protected:
    DetectorTest();

    // Loads "../testData/input_DetectorTest.yaml" and creates the scratch file.
    void SetUp() override;
    // Closes and deletes the scratch file.
    void TearDown() override;

    // Reads out a numRows x numColumns sub-field whose row 0 lies at CCD row zeroPointRow by
    // shifting every column one row at a time towards a read-out register below CCD row 0; each
    // shift moves the fraction cte of every charge packet one row down. Returns the rows in the
    // order in which they reach the register. All arithmetic is single precision. Armadillo
    // raises its size error when subField is not numRows x numColumns, and its index error when
    // numRows is 0; negative sizes raise IllegalArgumentException.
    arma::Mat<float> applyCteOldImplementation(arma::Mat<float> subField, int zeroPointRow,
                                               int numRows, int numColumns, double cte) const;

    std::string hdf5FileName;
    ConfigurationParameters configParams;
    HDF5File hdf5File;
};

// The standard chain of the detector tests: jitter generator, platform, sky, telescope, camera,
// MyDetector, on the fixture's configuration and output file.
using DetectorChain = SimulationChain<MyDetector>;
