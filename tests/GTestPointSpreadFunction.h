#pragma once

// Construction and selection of the point-spread function on the PSF test configuration (the
// FromFile model on the test PSF library).
#include "Logger.h"
#include "PointSpreadFunction.h"
#include "PointSpreadFunctionTest.h"
#include "Units.h"

#include <gtest/gtest.h>

#include <string>

TEST_F(PointSpreadFunctionTest, Constructor_ConfigurationParameters) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    Log.info(std::string("Running GTEST: ") + info->test_suite_name() + ", " + info->name());

    // Passes when construction (which opens the PSF library) and destruction raise nothing.
    PointSpreadFunction psf(configParams, hdf5File);
}

TEST_F(PointSpreadFunctionTest, Selection) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    Log.info(std::string("Running GTEST: ") + info->test_suite_name() + ", " + info->name());

    // 13 degrees selects the map tabulated at 12.6253 degrees; the destructor then writes its
    // pixel rebinning.
    PointSpreadFunction psf(configParams, hdf5File);
    psf.select(deg2rad(13.0));
}
