#pragma once

// Construction and selection of the point-spread function on the PSF test configuration (the
// FromFile model on the test PSF library).
#include "PointSpreadFunction.h"
#include "PointSpreadFunctionTest.h"
#include "TestLog.h"
#include "Units.h"

#include <gtest/gtest.h>

TEST_F(PointSpreadFunctionTest, Constructor_ConfigurationParameters) {
    logRunningTest();

    // Passes when construction (which opens the PSF library) and destruction raise nothing.
    PointSpreadFunction psf(configParams, hdf5File);
}

TEST_F(PointSpreadFunctionTest, Selection) {
    logRunningTest();

    // 13 degrees selects the map tabulated at 12.6253 degrees; the destructor then writes its
    // pixel rebinning.
    PointSpreadFunction psf(configParams, hdf5File);
    psf.select(deg2rad(13.0));
}
