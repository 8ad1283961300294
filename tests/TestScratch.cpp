/*
 * Builds scratch-file names from the running test's name and keeps a list of scratch files that is
 * removed when the list is destroyed. add deletes any leftover file of that name before handing it
 * out.
 */
#include "TestScratch.h"

#include "FileUtilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace {

std::string oneFileName(std::string name) {
    // Parameterised gtest names hold '/', which would turn the name into a path, so each one
    // becomes '_'.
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

ScratchFiles::ScratchFiles(std::string prefix) : prefix(std::move(prefix)) {}

ScratchFiles::~ScratchFiles() { removeAll(); }

void ScratchFiles::setPrefix(std::string newPrefix) { prefix = std::move(newPrefix); }

std::string ScratchFiles::add(const std::string& tag) {
    names.push_back(prefix + tag);
    FileUtilities::remove(names.back());
    return names.back();
}

void ScratchFiles::removeAll() {
    for (const std::string& name : names) {
        FileUtilities::remove(name);
    }
    names.clear();
}
