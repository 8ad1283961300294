#pragma once

// The detector tests' fixture (configuration "../testData/input_DetectorTest.yaml", a sub-field of
// 10 x 8 pixels at CCD row 1000 and column 1500, far from the optical axis) on a scratch file
// named after the test, so that the behaviour suite's tests never share one.
#include "DetectorTest.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <string>

class DetectorOnScratchFile : public DetectorTest {
protected:
    DetectorOnScratchFile() {
        hdf5FileName = suiteAndTestScratchName("detectorOnScratchFile_") + ".hdf5";
    }
};
