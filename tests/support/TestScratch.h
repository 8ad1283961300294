#pragma once

// Scratch files of the tests: names unique to the running test, so that no two tests share a
// file, and the set of one test's files, removed when the test ends. ScratchFiles needs no
// googletest, so that the benchmarks use it too.
#include "FileUtilities.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// "<prefix><test name>", the '/' of a parametrised test's name replaced by '_' so that the name
// stays one file of the run directory.
std::string testScratchName(const std::string& prefix);

// "<prefix><suite name>_<test name>", for prefixes that several suites share.
std::string suiteAndTestScratchName(const std::string& prefix);

// The behaviour suite's log file in the run directory, which its main writes and a test reads:
// "librarytests_log_<pid>.txt", one per process, since ctest runs the suite's tests side by side.
// The name is fixed at the first call (main's), so that a forked child names its parent's file.
const std::string& libraryTestsLog();

// The scratch files of one test, "<prefix><tag>" each: absent when handed out (a run stopped
// earlier may have left one), removed by removeAll() and when the set goes.
class ScratchFiles {
public:
    explicit ScratchFiles(std::string prefix = "") : prefix(std::move(prefix)) {}
    ~ScratchFiles() { removeAll(); }
    ScratchFiles(const ScratchFiles&) = delete;
    ScratchFiles& operator=(const ScratchFiles&) = delete;

    // Names start with the prefix given; a fixture sets it in SetUp, where the test is known.
    void setPrefix(std::string newPrefix) { prefix = std::move(newPrefix); }

    std::string add(const std::string& tag) {
        names.push_back(prefix + tag);
        FileUtilities::remove(names.back());
        return names.back();
    }

    void removeAll() {
        for (const std::string& name : names) {
            FileUtilities::remove(name);
        }
        names.clear();
    }

    std::size_t size() const { return names.size(); }
    const std::string& back() const { return names.back(); }  // the name added last

private:
    std::string prefix;
    std::vector<std::string> names;
};
