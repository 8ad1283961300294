// A disk that stays full from one write on (every later pwrite fails with ENOSPC): the writer
// is refused that change and every later one with the reason, and ends by itself, where a write
// tried again on a lack of space would wait for room for ever. Each failing write is tried at
// a few points of the writer's run; HDF5FileFullDisk sweeps every point with a torn write first.
// The writer is stopPointWriter images, with the write fault shim preloaded.
#include "ChildProcess.h"
#include "HDF5FileWalk.h"
#include "TestScratch.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace hdf5_file_sticky_full_disk_test {

TEST(HDF5FileStickyFullDisk, AWriterOnADiskThatStaysFullIsRefusedAndEndsByItself) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string scratch = testScratchName("hdf5FileStickyFullDisk_");
    std::vector<ProgramRun> runs;
    const std::vector<int> failingWrites = {5, 20, 35};
    for (const int n : failingWrites) {
        const std::string output = scratch + std::to_string(n) + ".hdf5";
        std::remove(output.c_str());
        runs.push_back(ProgramRun{{KORVAN_STOP_POINT_WRITER, "images", output, "8"},
                                  {std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
                                   "ASAN_OPTIONS=verify_asan_link_order=0",
                                   "KORVAN_FAIL_AT_WRITE=" + std::to_string(n),
                                   "KORVAN_FAIL_STICKY=1",
                                   "KORVAN_FAIL_ERRNO=" + std::to_string(ENOSPC)}});
    }
    const std::vector<ChildOutcome> outcomes = runPrograms(runs, sweepParallelism());
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE("write " + std::to_string(failingWrites[k]) + " fails, the disk stays full\n" +
                     outcomes[k].report);
        const std::string& output = runs[k].arguments[2];
        EXPECT_TRUE(WIFEXITED(outcomes[k].status)) << describeStatus(outcomes[k].status);
        EXPECT_NE(std::string::npos, outcomes[k].report.find("No space left on device"));
        EXPECT_EQ(std::string::npos, outcomes[k].report.find("written /Images/image07"));
        if (FILE* file = std::fopen(output.c_str(), "rb")) {
            std::fclose(file);
            EXPECT_EQ("", unreadableParts(output));
        }
        std::remove(output.c_str());
    }
}

}  // namespace hdf5_file_sticky_full_disk_test
