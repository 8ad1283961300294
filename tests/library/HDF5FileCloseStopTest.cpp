// The close of a file stopped at each of its own writes by a signal that HDF5File holds: the
// close runs to its end first, so the file left is the one an unstopped run leaves, trimmed to
// what it holds and not to the space reserved ahead, and the signal then ends the writer. The
// writer is stopPointWriter's nested mode, which closes its file after its last batch.
#include "ChildProcess.h"
#include "HDF5FileWalk.h"
#include "TestScratch.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace hdf5_file_close_stop_test {

// The last change before the writer's close.
const std::string kLastChange = "written /A/B/C/batch";

// The writes before the last that are looked at: more than the close makes.
constexpr int kLastWrites = 40;

off_t sizeOf(const std::string& fileName) {
    struct stat status;
    return stat(fileName.c_str(), &status) == 0 ? status.st_size : -1;
}

class HDF5FileCloseStop : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileCloseStop_") + ".hdf5";
        std::remove(fileName.c_str());
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    ProgramRun runOf(const std::string& output, std::vector<std::string> settings) const {
        settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return ProgramRun{{KORVAN_STOP_POINT_WRITER, "nested", output}, settings};
    }

    std::string fileName;
};

TEST_F(HDF5FileCloseStop, AStopSignalDuringTheCloseWaitsForTheTrimmedFile) {
    const std::string countFile = fileName + ".writes";
    const ChildOutcome whole =
        runPrograms({runOf(fileName, {"KORVAN_COUNT_WRITES=" + countFile})}, 1).front();
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0)
        << describeStatus(whole.status) << "\n"
        << whole.report;
    ASSERT_EQ(std::string::npos, whole.report.find("refused")) << whole.report;
    int writes = 0;
    std::ifstream(countFile) >> writes;
    std::remove(countFile.c_str());
    ASSERT_GT(writes, kLastWrites);
    const off_t wholeSize = sizeOf(fileName);
    ASSERT_GT(wholeSize, 0);

    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE("signal " + std::to_string(stopSignal));
        std::vector<int> stopPoints;
        std::vector<ProgramRun> runs;
        for (int n = writes - kLastWrites + 1; n <= writes; ++n) {
            stopPoints.push_back(n);
            const std::string output = fileName + "." + std::to_string(n) + ".hdf5";
            std::remove(output.c_str());
            runs.push_back(runOf(output, {"KORVAN_STOP_AT_WRITE=" + std::to_string(n),
                                          "KORVAN_STOP_SIGNAL=" + std::to_string(stopSignal),
                                          "KORVAN_STOP_MARK=1"}));
        }
        const std::vector<ChildOutcome> outcomes = runPrograms(runs, sweepParallelism());
        int inClose = 0;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const std::string& output = runs[k].arguments[2];
            const std::string& report = outcomes[k].report;
            const std::size_t stopped = report.find("stopped at write");
            const std::size_t last = report.find(kLastChange);
            if (stopped != std::string::npos && last != std::string::npos && last < stopped) {
                ++inClose;
                SCOPED_TRACE("stopped at write " + std::to_string(stopPoints[k]) + "\n" + report);
                EXPECT_TRUE(WIFSIGNALED(outcomes[k].status) &&
                            WTERMSIG(outcomes[k].status) == stopSignal)
                    << describeStatus(outcomes[k].status);
                EXPECT_EQ("", unreadableParts(output));
                EXPECT_EQ(wholeSize, sizeOf(output));
            }
            std::remove(output.c_str());
        }
        // The close writes the file once more, or this shows nothing.
        EXPECT_GT(inClose, 0);
    }
}

}  // namespace hdf5_file_close_stop_test
