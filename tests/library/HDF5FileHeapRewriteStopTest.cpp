// Runs killed again and again inside the rewrite of a group's local heap, each resumed by the
// next: the file grows by no more than the changes that the stops cost, where a heap left
// without its free list would have each next run's library double the heap's data block. The
// writer is stopPointWriter images, adding images to an existing file, with the write fault shim
// preloaded; a first run on a copy logs the writes, to find the write after the heap's interim
// prefix. The run's first rewrite is of a block that an earlier run wrote; the second change of
// a run rewrites a block that this process wrote itself, at the same size, and it too keeps a
// free block through its interim prefix.
#include "ChildProcess.h"
#include "HDF5FileWalk.h"
#include "TestScratch.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace hdf5_file_heap_rewrite_stop_test {

constexpr int kStops = 12;

long long sizeOf(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

// The number of the write (from 1) that comes after the first of two writes of a heap prefix at
// one address close together, the interim prefix and the real one, of the first such pair or of
// the last; 0 if there are none.
int writeAfterInterimPrefix(const std::string& log, bool last) {
    struct Write {
        long long offset;
        std::string start;
    };
    std::vector<Write> writes;
    std::istringstream lines(log);
    long long offset = 0;
    std::size_t size = 0;
    std::string start;
    while (lines >> offset >> size >> start) {
        writes.push_back({offset, start});
    }
    constexpr std::size_t kClose = 3;  // the interim prefix, the block, the prefix
    int found = 0;
    for (std::size_t k = 0; k < writes.size(); ++k) {
        for (std::size_t next = k + 1; next < writes.size() && next <= k + kClose; ++next) {
            if (writes[k].start == "HEAP" && writes[next].start == "HEAP" &&
                writes[k].offset == writes[next].offset) {
                found = static_cast<int>(k) + 2;
                if (!last) {
                    return found;
                }
            }
        }
    }
    return found;
}

class HDF5FileHeapRewriteStop : public testing::Test {
protected:
    void SetUp() override {
        scratch = testScratchName(
            std::string(testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
            "_");
        for (const char* tag : {".base.hdf5", ".clean.hdf5", ".killed.hdf5", ".try.hdf5", ".log"}) {
            std::remove((scratch + tag).c_str());
        }
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }

    void TearDown() override {
        for (const char* tag : {".base.hdf5", ".clean.hdf5", ".killed.hdf5", ".try.hdf5", ".log"}) {
            std::remove((scratch + tag).c_str());
        }
    }

    // Adds `count` images from `first` on to `output`, with the shim and the settings given.
    ChildOutcome addImages(const std::string& output, int count, int first,
                           std::vector<std::string> settings = {}) {
        settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return runProgram({KORVAN_STOP_POINT_WRITER, "images", output, std::to_string(count),
                           std::to_string(first)},
                          settings);
    }

    // Runs of `perRun` images, each but the last killed after the interim prefix of the run's
    // first heap rewrite, or of its last.
    void killRunsInsideAHeapRewrite(int perRun, bool lastRewrite) {
        const std::string base = scratch + ".base.hdf5";
        const std::string clean = scratch + ".clean.hdf5";
        const std::string killed = scratch + ".killed.hdf5";
        const std::string attempt = scratch + ".try.hdf5";
        const std::string log = scratch + ".log";
        ASSERT_EQ(0, addImages(base, 20, 0).status);
        copyFile(base, clean);
        copyFile(base, killed);

        // The same images, each run to its end.
        for (int k = 0; k <= kStops; ++k) {
            ASSERT_EQ(0, addImages(clean, perRun, 100 + perRun * k).status);
        }

        int stoppedInside = 0;
        for (int k = 0; k < kStops; ++k) {
            SCOPED_TRACE("run " + std::to_string(k));
            const int first = 100 + perRun * k;
            copyFile(killed, attempt);
            std::remove(log.c_str());
            ASSERT_EQ(0, addImages(attempt, perRun, first, {"KORVAN_LOG_WRITES=" + log}).status);
            std::ifstream in(log);
            const int stop = writeAfterInterimPrefix(
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                lastRewrite);
            if (stop == 0) {
                ASSERT_EQ(0, addImages(killed, perRun, first).status);
                continue;
            }
            ++stoppedInside;
            const ChildOutcome outcome =
                addImages(killed, perRun, first,
                          {"KORVAN_STOP_AT_WRITE=" + std::to_string(stop),
                           "KORVAN_STOP_SIGNAL=" + std::to_string(SIGKILL)});
            ASSERT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL)
                << describeStatus(outcome.status) << "\n"
                << outcome.report;
            EXPECT_EQ("", unreadableParts(killed));
        }
        ASSERT_EQ(0, addImages(killed, perRun, 100 + perRun * kStops).status);
        EXPECT_EQ("", unreadableParts(killed));
        EXPECT_GE(stoppedInside, kStops - 2);

        // Each stop costs at most the space of the run it stopped: its images with their links.
        const long long perChange = (sizeOf(clean) - sizeOf(base)) / (kStops + 1);
        EXPECT_LE(sizeOf(killed), sizeOf(clean) + stoppedInside * perChange)
            << "clean " << sizeOf(clean) << ", base " << sizeOf(base);
    }

    std::string scratch;
};

TEST_F(HDF5FileHeapRewriteStop, RunsKilledInsideAHeapRewriteGrowTheFileByNoMoreThanTheirChanges) {
    killRunsInsideAHeapRewrite(1, false);
}

// The second change of each run rewrites a heap block that the run wrote itself.
class HDF5FileHeapRewriteLateStop : public HDF5FileHeapRewriteStop {};

TEST_F(HDF5FileHeapRewriteLateStop,
       RunsKilledInsideTheirSecondHeapRewriteGrowTheFileByNoMoreThanTheirChanges) {
    killRunsInsideAHeapRewrite(2, true);
}

}  // namespace hdf5_file_heap_rewrite_stop_test
