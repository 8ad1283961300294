// The unit-test program. The include order of the test headers is the registration order,
// and so the order in which the tests run.
#include "Logger.h"

#include <gtest/gtest.h>

#include <fstream>

// Kept from clang-format: the registration table fixes the order of the test cases.
// clang-format off
#include "GTestConfigurationParameters.h"
#include "GTestFileUtilities.h"
#include "GTestStringUtilities.h"
#include "GTestPointSpreadFunction.h"
#include "GTestCamera.h"
#include "GTestDetector.h"
#include "GTestUnits.h"
#include "GTestArrayOperations.h"
#include "GTestPolynomial.h"
#include "GTestSkyCoordinates.h"
// clang-format on

// Defined after the registrations, so it is constructed after them.
Logger Log;

int main(int argc, char** argv) {
    std::ofstream logFile("log.txt", std::ios::out | std::ios::trunc);
    Log.addOutputStream(logFile, Logger::ALL);
    Log.info("Main: Unit Test Log file includes 'warning', 'error', 'debug', and 'info'");

    testing::InitGoogleTest(&argc, argv);
    const int result = testing::UnitTest::GetInstance()->Run();

    logFile.close();
    return result;
}
