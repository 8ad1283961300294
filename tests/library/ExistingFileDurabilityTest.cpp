// Files that exist before the run (suites ExistingFileDurability and TreeSplitDurability):
// stopPointWriter images adding images to a copy of a file written by this simulator, left by a
// killed run or made by h5py, stopped by SIGKILL at any write, also while the group's tree splits;
// and files or groups of a format that cannot be kept whole, refused for writing. The writer runs
// in a child process with the write fault shim preloaded.
#include "ChildProcess.h"
#include "HDF5File.h"
#include "HDF5FileWalk.h"
#include "StopPointWriterFixture.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace existing_file_durability_test {

using namespace stop_point_writer_fixture;

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

std::vector<std::string> imagesOf(int first, int count) {
    std::vector<std::string> images;
    for (int k = first; k < first + count; ++k) {
        images.push_back("/Images/image" + std::string(k < 10 ? "0" : "") + std::to_string(k));
    }
    return images;
}

// stopPointWriter images adding images to a copy of an existing file.
class ExistingFileDurability : public StopPointWriterFixture {
protected:
    ProgramRun appending(const std::string& output, int count, int first,
                         std::vector<std::string> settings) const {
        settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return ProgramRun{{KORVAN_STOP_POINT_WRITER, "images", output, std::to_string(count),
                           std::to_string(first)},
                          settings};
    }

    // The number of writes of a run that adds `count` images to a copy of `base`.
    int writesOfAppending(const std::string& base, int count, int first) {
        const std::string countFile = fileName + ".writes";
        copyFile(base, fileName);
        const ChildOutcome whole =
            runPrograms({appending(fileName, count, first, {"KORVAN_COUNT_WRITES=" + countFile})},
                        1)
                .front();
        EXPECT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0)
            << describeStatus(whole.status) << "\n"
            << whole.report;
        int writes = 0;
        std::ifstream(countFile) >> writes;
        std::remove(countFile.c_str());
        std::remove(fileName.c_str());
        return writes;
    }

    // Adds `count` images to a copy of `base`, stopped by SIGKILL before each of its writes in
    // turn (or, for a share of the sweep, before every `every`th from `firstStop` on): every copy
    // reads whole, with the images of `base` and those reported written, and lists no name twice.
    void expectEveryStopKeepsTheFile(const std::string& base, const std::vector<std::string>& held,
                                     int count, int first, int firstStop = 1, int every = 1) {
        const int writes = writesOfAppending(base, count, first);
        ASSERT_GT(writes, 3);
        std::vector<int> stopPoints;
        std::vector<ProgramRun> runs;
        for (int n = firstStop; n <= writes; n += every) {
            const std::string output = fileName + "." + std::to_string(n) + ".hdf5";
            copyFile(base, output);
            stopPoints.push_back(n);
            runs.push_back(appending(output, count, first,
                                     {"KORVAN_STOP_AT_WRITE=" + std::to_string(n),
                                      "KORVAN_STOP_SIGNAL=" + std::to_string(SIGKILL)}));
        }
        const unsigned int parallel = sweepParallelism();
        const std::vector<ChildOutcome> outcomes = runPrograms(runs, parallel);
        for (std::size_t k = 0; k < runs.size(); ++k) {
            SCOPED_TRACE("stopped at write " + std::to_string(stopPoints[k]) + " of " +
                         std::to_string(writes));
            const std::string& output = runs[k].arguments[2];
            const ChildOutcome& outcome = outcomes[k];
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL)
                << describeStatus(outcome.status) << "\n"
                << outcome.report;
            EXPECT_EQ("", unreadableParts(output));
            std::vector<std::string> images = held;
            for (const std::string& image : reportedImages(outcome.report)) {
                images.push_back(image);
            }
            expectImagesInFile(output, images, 1);
            EXPECT_EQ(std::vector<std::string>{}, namesListedTwice(output, "/Images"));
            std::remove(output.c_str());
        }
    }
};

TEST_F(ExistingFileDurability, AReopenedFileStoppedAtAnyWriteKeepsEveryDatasetItHeld) {
    const std::string base = fileName + ".base.hdf5";
    const auto made = [&](std::vector<std::string> settings) {
        std::remove(base.c_str());
        return runPrograms({appending(base, 300, 0, std::move(settings))}, 1).front();
    };
    {
        SCOPED_TRACE("written and closed by this simulator");
        const ChildOutcome outcome = made({});
        ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << outcome.report;
        expectEveryStopKeepsTheFile(base, imagesOf(0, 300), 3, 300);
    }
    {
        SCOPED_TRACE("left by a run killed while it wrote");
        const ChildOutcome outcome = made({"KORVAN_STOP_AT_WRITE=1200"});
        ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.report;
        const std::vector<std::string> written = reportedImages(outcome.report);
        ASSERT_GT(written.size(), 100u);
        expectEveryStopKeepsTheFile(base, written, 3, 300);
    }
    {
        SCOPED_TRACE("made by h5py with its default settings");
        copyFile("../testData/foreign/default.hdf5", base);
        std::vector<std::string> images;
        for (int k = 0; k < 100; ++k) {
            images.push_back("/Images/image" + std::to_string(k));
        }
        expectEveryStopKeepsTheFile(base, images, 3, 100);
    }
    std::remove(base.c_str());
}

TEST_F(ExistingFileDurability, FilesInAFormatThatCannotBeKeptWholeAreRefusedForWriting) {
    const struct {
        const char* file;
        const char* refusal;
    } cases[] = {
        {"latest.hdf5", "a version 3 superblock"},
        {"smallAddresses.hdf5", "4-byte addresses and 4-byte lengths"},
        {"userBlock.hdf5", "a user block before its superblock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        copyFile(std::string("../testData/foreign/") + c.file, fileName);
        const std::string before = contentOf(fileName);
        ASSERT_FALSE(before.empty());
        const ChildOutcome outcome = runPrograms({appending(fileName, 1, 4, {})}, 1).front();
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
        EXPECT_EQ("refused open: HDF5File::open(): cannot open HDF5 file " + fileName +
                      " to read/write: it holds " + c.refusal +
                      ", which cannot be kept whole at every write\n",
                  outcome.report);
        EXPECT_TRUE(before == contentOf(fileName)) << "the file changed";
        // Reading it stays as it was.
        EXPECT_NO_THROW(HDF5File(fileName, true));
    }
}

TEST_F(ExistingFileDurability, AChangeToAGroupOfAnotherFormatIsRefusedAndDroppedWhole) {
    // "/Images" tracks the order of its links (a version 2 object header); the file is of the
    // kept format otherwise.
    const std::string base = "../testData/foreign/trackOrder.hdf5";
    copyFile(base, fileName);
    const ChildOutcome outcome = runPrograms({appending(fileName, 2, 4, {})}, 1).front();
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describeStatus(outcome.status) << "\n"
        << outcome.report;
    const std::vector<std::string> lines = linesOf(outcome.report);
    ASSERT_EQ(3u, lines.size()) << outcome.report;
    EXPECT_EQ("opened", lines[0]);
    for (int k : {1, 2}) {
        EXPECT_EQ("refused /Images/image0" + std::to_string(k + 3) +
                      ": HDF5File::writeArray(): cannot write array /Images/image0" +
                      std::to_string(k + 3) + " to HDF5 file " + fileName +
                      ": it holds a version 2 object header, which cannot be kept whole at every "
                      "write",
                  lines[k]);
    }
    EXPECT_EQ("", unreadableParts(fileName));
    const std::vector<std::string> images = {"/Images/image0", "/Images/image1", "/Images/image2",
                                             "/Images/image3"};
    expectImagesInFile(fileName, images, 1);
    EXPECT_EQ(4u, linksOf(fileName, "/Images").size());
    EXPECT_EQ(4u, linksOf(fileName, "/Plain").size());
    // Stopped at any write of that run, the file is as it was.
    expectEveryStopKeepsTheFile(base, images, 2, 4);
}

// The sweep of the splitting tree in four shares, the stops at writes 1, 5, 9, ... of the first
// and so on, so that ctest runs them side by side.
constexpr int kTreeSplitShares = 4;

class TreeSplitDurability : public ExistingFileDurability,
                            public testing::WithParamInterface<int> {};

TEST_P(TreeSplitDurability, AGroupStoppedWhileItsTreeSplitsListsEveryNameOnce) {
    // From 225 names to 260 the group's symbol-table nodes split every few names, and its first
    // B-tree node of the lowest level splits under the root (at about 244 names), handing 16
    // symbol-table nodes to its new sibling.
    const std::string base = fileName + ".base.hdf5";
    std::remove(base.c_str());
    const ChildOutcome made = runPrograms({appending(base, 225, 0, {})}, 1).front();
    ASSERT_TRUE(WIFEXITED(made.status) && WEXITSTATUS(made.status) == 0) << made.report;
    expectEveryStopKeepsTheFile(base, imagesOf(0, 225), 35, 225, 1 + GetParam(), kTreeSplitShares);
    std::remove(base.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryShare, TreeSplitDurability, testing::Range(0, kTreeSplitShares),
                         [](const testing::TestParamInfo<int>& info) {
                             return "fromWrite" + std::to_string(1 + info.param);
                         });

}  // namespace existing_file_durability_test
