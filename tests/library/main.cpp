// The behaviour suite's entry point: like the unit-test program, it logs everything to a file in
// the working directory, one per process (libraryTestsLog()), since ctest runs each test in a
// process of its own. The log of a run whose tests all passed is removed, that of a failed one
// kept, and named on the standard error.
#include "Logger.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>

Logger Log;

int main(int argc, char** argv) {
    const std::string& logName = libraryTestsLog();
    std::ofstream logFile(logName, std::ios::out | std::ios::trunc);
    Log.addOutputStream(logFile, Logger::ALL);

    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();

    logFile.close();
    if (result == 0) {
        std::remove(logName.c_str());
    } else {
        std::cerr << "The log of this run: " << logName << "\n";
    }
    return result;
}
