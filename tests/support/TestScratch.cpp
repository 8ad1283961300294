/*
 * Builds names for the running googletest test's scratch files from its suite and test names, and
 * a log name per process, computed once on the first call and reused afterwards.
 */
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace {

std::string oneFileName(std::string name) {
    // A parametrised test named "Size/2" gives "Size_2", so the result is a single file name and
    // never a subdirectory path.
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

}  // namespace

std::string testScratchName(const std::string& prefix) {
    return prefix + oneFileName(testing::UnitTest::GetInstance()->current_test_info()->name());
}

std::string suiteAndTestScratchName(const std::string& prefix) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return prefix + oneFileName(std::string(test->test_suite_name()) + "_" + test->name());
}

const std::string& libraryTestsLog() {
    static const std::string name = "librarytests_log_" + std::to_string(getpid()) + ".txt";
    return name;
}
