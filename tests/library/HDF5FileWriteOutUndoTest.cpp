// The undo of a write-out that fails (suite HDF5FileWriteOutUndo): each write of
// stopPointWriter's undone mode fails in turn, whole or torn, and the file is then byte for byte
// as its last write-out left it. The writer runs in a child process with the write fault shim
// preloaded.
#include "ChildProcess.h"
#include "StopPointWriterFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace hdf5_file_write_out_undo_test {

using namespace stop_point_writer_fixture;

class HDF5FileWriteOutUndo : public StopPointWriterFixture {};

// Each write of a run of 8 images fails in turn, once, with nothing written or with half of its
// bytes written: the image it belongs to is refused, and the file is then byte for byte what it
// was before that image, up to the end its superblock recorded, and cut back to that end (the
// writer compares). Writes of the same record twice in one write-out (a heap's prefix first
// without its free list) are undone last first.
TEST_F(HDF5FileWriteOutUndo, AFailedWriteOutLeavesTheFileByteForByteAsItsLastWriteOut) {
    const auto undone = [&](const std::string& output, std::vector<std::string> settings) {
        settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return ProgramRun{{KORVAN_STOP_POINT_WRITER, "undone", output, "8"}, settings};
    };
    const std::string countFile = fileName + ".writes";
    const ChildOutcome whole =
        runPrograms({undone(fileName, {"KORVAN_COUNT_WRITES=" + countFile})}, 1).front();
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.report;
    int writes = 0;
    std::ifstream(countFile) >> writes;
    std::remove(countFile.c_str());
    ASSERT_GT(writes, 40);
    for (const bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "the failing write writes half of its bytes" : "it writes nothing");
        std::vector<ProgramRun> runs;
        for (int n = 1; n <= writes; ++n) {
            const std::string output = fileName + "." + std::to_string(n) + ".hdf5";
            std::remove(output.c_str());
            std::vector<std::string> settings = {"KORVAN_FAIL_AT_WRITE=" + std::to_string(n)};
            if (torn) {
                settings.push_back("KORVAN_FAIL_TORN=1");
            }
            runs.push_back(undone(output, settings));
        }
        const unsigned int parallel = sweepParallelism();
        const std::vector<ChildOutcome> outcomes = runPrograms(runs, parallel);
        int refusedImages = 0;
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " fails");
            const ChildOutcome& outcome = outcomes[n - 1];
            const std::vector<std::string> lines = linesOf(outcome.report);
            ASSERT_FALSE(lines.empty()) << describeStatus(outcome.status);
            EXPECT_TRUE(WIFEXITED(outcome.status)) << describeStatus(outcome.status);
            for (std::size_t k = 0; k < lines.size(); ++k) {
                if (lines[k].rfind("refused /Images/", 0) == 0) {
                    ++refusedImages;
                    ASSERT_LT(k + 1, lines.size()) << outcome.report;
                    EXPECT_EQ("as before", lines[k + 1]) << lines[k];
                }
            }
            std::remove(runs[n - 1].arguments[2].c_str());
        }
        // Every write but those of the new file's first write-outs (16: the root group's heap,
        // which gains "Images" in place, goes by its interim prefix and free block) and the
        // close's superblock belongs to an image.
        constexpr int kWritesOfNoImage = 17;
        EXPECT_GE(refusedImages, writes - kWritesOfNoImage);
    }
}

}  // namespace hdf5_file_write_out_undo_test
