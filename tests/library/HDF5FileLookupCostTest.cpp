// What lookups in a group cost in bytes read: the group's local heap (all its names) is read
// once for a run of lookups, not once for each, in a file opened to read and in one opened to
// write, through the ordered driver. The bytes come from the kernel's count for this process.
#include "HDF5Durability.h"
#include "HDF5File.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace hdf5_file_lookup_cost_test {

constexpr int kNames = 1500;
constexpr std::size_t kNameLength = 1000;
constexpr int kLookups = 60;

std::string longName(int k) {
    const std::string number = std::to_string(k);
    return number + std::string(kNameLength - number.size(), 'n');
}

// The bytes this process has read through read(2) and pread(2) so far.
std::uint64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

class HDF5FileLookupCost : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileLookupCost_") + ".hdf5";
        std::remove(fileName.c_str());
        // Made by the library's default driver: only the lookups go through the ordered one.
        HDF5Durability::setEnabled(false);
        {
            HDF5File file(fileName, false);
            file.createGroup("/Values");
            HDF5File::Batch batch(file, "the values");
            for (int k = 0; k < kNames; ++k) {
                double value = k;
                file.writeArray("/Values", longName(k), &value, 1);
            }
            batch.writeOut();
        }
        HDF5Durability::setEnabled(true);
    }

    void TearDown() override {
        HDF5Durability::setEnabled(true);
        std::remove(fileName.c_str());
    }

    std::string fileName;
};

TEST_F(HDF5FileLookupCost, LookupsInAGroupReadItsNamesOnce) {
    if (bytesReadSoFar() == 0) {
        GTEST_SKIP() << "no count of bytes read in /proc/self/io";
    }
    constexpr std::uint64_t kHeapBytes = static_cast<std::uint64_t>(kNames) * kNameLength;
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "opened to read" : "opened to write");
        HDF5File file(fileName, readOnly);
        const std::uint64_t before = bytesReadSoFar();
        for (int k = 0; k < kLookups; ++k) {
            EXPECT_FALSE(file.hasDataset("/Values", longName(kNames + k)));
            EXPECT_TRUE(file.hasDataset("/Values", longName(k)));
        }
        const std::uint64_t read = bytesReadSoFar() - before;
        // The heap once, and the group's tree and nodes; each lookup reading the heap again
        // would read it kLookups times or more.
        EXPECT_LT(read, 3 * kHeapBytes);
    }
}

}  // namespace hdf5_file_lookup_cost_test
