// The behaviour suite's entry point: like the unit-test program, it logs everything to a
// file in the working directory.
#include "Logger.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <fstream>

Logger Log;

int main(int argc, char** argv) {
    std::ofstream logFile(kLibraryTestsLog, std::ios::out | std::ios::trunc);
    Log.addOutputStream(logFile, Logger::ALL);

    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();

    logFile.close();
    return result;
}
