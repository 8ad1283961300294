// HDF5File's output on a disk that fills in the middle of a write: the write is cut short (the
// shim writes the first half of its bytes and returns their count), and every later write fails
// with ENOSPC, the undo of the write-out's earlier steps included. The file the writer leaves
// must open whole and hold everything that was written out before. A short write on a disk that
// does not stay full is completed by the next write, and loses nothing.
#include "ChildProcess.h"
#include "HDF5FileWalk.h"
#include "TestScratch.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hdf5_file_full_disk_test {

// The writers of stopPointWriter swept here, and what each reports written.
struct Writer {
    const char* mode;
    std::vector<std::string> arguments;  // after the output's name
};

const Writer kWriters[] = {
    {"images", {}},     // 16 images of 64 x 64 values: raw data between the changes
    {"images", {"8"}},  // 8 images of one value: a change nearly all of metadata
    {"nested", {}},     // groups, attributes of every type, a batch
};

class HDF5FileFullDisk : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileFullDisk_") + ".hdf5";
        std::remove(fileName.c_str());
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    static ProgramRun runOf(const Writer& writer, const std::string& output,
                            std::vector<std::string> settings) {
        std::vector<std::string> arguments = {KORVAN_STOP_POINT_WRITER, writer.mode, output};
        arguments.insert(arguments.end(), writer.arguments.begin(), writer.arguments.end());
        settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return ProgramRun{arguments, settings};
    }

    // The pwrites of the writer's whole run.
    int writesOf(const Writer& writer) {
        const std::string countFile = fileName + ".writes";
        const ChildOutcome whole =
            runPrograms({runOf(writer, fileName, {"KORVAN_COUNT_WRITES=" + countFile})}, 1)
                .front();
        EXPECT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.report;
        EXPECT_EQ(std::string::npos, whole.report.find("refused")) << whole.report;
        int writes = 0;
        std::ifstream(countFile) >> writes;
        std::remove(countFile.c_str());
        std::remove(fileName.c_str());
        return writes;
    }

    // The writer once for each of its writes, that one cut short, with the settings.
    std::vector<ChildOutcome> sweep(const Writer& writer, int writes,
                                    const std::vector<std::string>& settings,
                                    std::vector<std::string>& outputs) {
        std::vector<ProgramRun> runs;
        outputs.clear();
        for (int n = 1; n <= writes; ++n) {
            outputs.push_back(fileName + "." + std::to_string(n) + ".hdf5");
            std::remove(outputs.back().c_str());
            std::vector<std::string> run = settings;
            run.push_back("KORVAN_FAIL_AT_WRITE=" + std::to_string(n));
            runs.push_back(runOf(writer, outputs.back(), run));
        }
        const unsigned int parallel =
            sweepParallelism();
        return runPrograms(runs, parallel);
    }

    std::string fileName;
};

// The paths that the writer reported written: datasets, groups, "<group>@<attribute>" and the
// batch "<group>/batch" of three datasets "batch<k>".
std::vector<std::string> writtenPaths(const std::string& report) {
    std::vector<std::string> paths;
    for (const std::string& line : linesOf(report)) {
        if (line.rfind("written ", 0) != 0) {
            continue;
        }
        const std::string path = line.substr(8);
        if (path.size() > 6 && path.substr(path.size() - 6) == "/batch") {
            for (int k = 0; k < 3; ++k) {
                paths.push_back(path + std::to_string(k));
            }
        } else {
            paths.push_back(path);
        }
    }
    return paths;
}

// The paths of `paths` that the file lacks.
std::vector<std::string> missingFrom(const std::string& fileName,
                                     const std::vector<std::string>& paths) {
    std::vector<std::string> missing;
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) {
        return paths;
    }
    for (const std::string& path : paths) {
        const std::size_t at = path.find('@');
        const bool present =
            at != std::string::npos
                ? H5Aexists_by_name(file, path.substr(0, at).c_str(),
                                    path.substr(at + 1).c_str(), H5P_DEFAULT) > 0
                : H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0;
        if (!present) {
            missing.push_back(path);
        }
    }
    H5Fclose(file);
    return missing;
}

// What the walk of a file whose reader hangs gives: HDF5 1.10 follows a local heap's free list
// without looking for a cycle, allocating as it goes, and a free list over a torn data block
// may have one. Such a reader ends by its alarm, or killed when memory runs out.
const char* const kReaderHangs = "a reader of the file hangs";

bool endsHanging(int status) {
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGALRM || WTERMSIG(status) == SIGKILL);
}

// What HDF5 cannot read of the file, walked in a child: a torn record may crash the library, or
// keep it reading forever. The walk of these small files takes milliseconds.
std::string unreadablePartsSafely(const std::string& fileName) {
    constexpr unsigned int kWalkSeconds = 10;
    const ChildOutcome walk = runInChild([&](ChildReport& report) {
        alarm(kWalkSeconds);
        report += "walked:" + unreadableParts(fileName);
    });
    if (endsHanging(walk.status)) {
        return kReaderHangs;
    }
    if (!WIFEXITED(walk.status) || walk.report.rfind("walked:", 0) != 0) {
        return "the walk ends with " + describeStatus(walk.status);
    }
    return walk.report.substr(7);
}

TEST_F(HDF5FileFullDisk, AWriteCutShortIsCompletedAndLosesNothing) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(std::string(writer.mode) + (writer.arguments.empty() ? "" : " 8"));
        const int writes = writesOf(writer);
        ASSERT_GT(writes, 30);
        std::vector<std::string> outputs;
        const std::vector<ChildOutcome> outcomes =
            sweep(writer, writes, {"KORVAN_FAIL_TORN=short"}, outputs);
        const std::vector<std::string> everything = writtenPaths(
            runPrograms({runOf(writer, fileName, {})}, 1).front().report);
        std::remove(fileName.c_str());
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " is cut short");
            const ChildOutcome& outcome = outcomes[n - 1];
            EXPECT_FALSE(endsHanging(outcome.status)) << "the writer hangs\n" << outcome.report;
            EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
                << describeStatus(outcome.status) << "\n"
                << outcome.report;
            EXPECT_EQ(std::string::npos, outcome.report.find("refused")) << outcome.report;
            EXPECT_EQ("", unreadablePartsSafely(outputs[n - 1]));
            EXPECT_EQ(std::vector<std::string>{}, missingFrom(outputs[n - 1], everything));
            std::remove(outputs[n - 1].c_str());
        }
    }
}

// The write cut short, from the shim's mark: its size and address.
struct CutShort {
    bool found = false;
    std::uint64_t size = 0;
    std::uint64_t address = 0;
};

CutShort cutShortIn(const std::string& report) {
    CutShort cut;
    for (const std::string& line : linesOf(report)) {
        unsigned long long size = 0;
        unsigned long long address = 0;
        if (std::sscanf(line.c_str(), "cut short: %llu bytes at %llu", &size, &address) == 2) {
            cut = {true, size, address};
        }
    }
    return cut;
}

// The file's bytes, and the end of addresses that its version 0 superblock records.
std::string bytesOf(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint64_t recordedEndOf(const std::string& bytes) {
    constexpr std::size_t kEndOfAddresses = 40;
    std::uint64_t end = 0;
    for (int k = 7; k >= 0 && bytes.size() >= kEndOfAddresses + 8; --k) {
        end = (end << 8) | static_cast<unsigned char>(bytes[kEndOfAddresses + k]);
    }
    return end;
}

// A write into space that the superblock records, other than the superblock: a record that a
// write-out rewrites where it stands (a local heap, a symbol-table node, an object header).
bool isRecordInPlace(const std::string& bytes, const CutShort& cut) {
    return cut.address > 0 && cut.address + cut.size <= recordedEndOf(bytes);
}


// Where a record rewritten in place is cut short and the disk then refuses the undo's writes
// too, the record stays torn (see the README): the file still opens, and that happens at most
// at two writes of each change (its group's heap and symbol-table node, say). Every other write cut short, the superblock's among them, leaves the
// file of the last write-out, cut back no further than the end its superblock records.
TEST_F(HDF5FileFullDisk, ADiskThatFillsInAWriteAndStaysFullKeepsEverythingWrittenOutBefore) {
    // The writers of metadata: the raw data of large images adds writes to new space only.
    for (const Writer& writer : {kWriters[1], kWriters[2]}) {
        SCOPED_TRACE(std::string(writer.mode) + (writer.arguments.empty() ? "" : " 8"));
        const int writes = writesOf(writer);
        ASSERT_GT(writes, 30);
        const int changes = static_cast<int>(
            writtenPaths(runPrograms({runOf(writer, fileName, {})}, 1).front().report).size());
        std::remove(fileName.c_str());
        std::vector<std::string> outputs;
        const std::vector<ChildOutcome> outcomes =
            sweep(writer, writes,
                  {"KORVAN_FAIL_TORN=short", "KORVAN_FAIL_STICKY=1", "KORVAN_STOP_MARK=1",
                   "KORVAN_FAIL_ERRNO=" + std::to_string(ENOSPC)},
                  outputs);
        int refused = 0;
        int torn = 0;
        int superblocks = 0;
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " is cut short, the disk stays full");
            const ChildOutcome& outcome = outcomes[n - 1];
            const std::string& output = outputs[n - 1];
            EXPECT_FALSE(endsHanging(outcome.status)) << "the writer hangs\n" << outcome.report;
            EXPECT_TRUE(WIFEXITED(outcome.status)) << describeStatus(outcome.status);
            struct stat status;
            if (stat(output.c_str(), &status) != 0) {
                // The new file's first write-out: there is none.
                EXPECT_NE(std::string::npos, outcome.report.find("refused open: "))
                    << outcome.report;
                continue;
            }
            refused += outcome.report.find("refused") != std::string::npos;
            const CutShort cut = cutShortIn(outcome.report);
            EXPECT_TRUE(cut.found) << outcome.report;
            superblocks += cut.found && cut.address == 0;
            const std::string bytes = bytesOf(output);
            EXPECT_GE(bytes.size(), recordedEndOf(bytes));
            const std::string unreadable = unreadablePartsSafely(output);
            EXPECT_NE(kReaderHangs, unreadable)
                << "a reader of the file left behind hangs\n" << outcome.report;
            if (!unreadable.empty() && isRecordInPlace(bytes, cut)) {
                EXPECT_NE("the file does not open", unreadable);
                ++torn;
            } else {
                EXPECT_EQ("", unreadable) << outcome.report;
                EXPECT_EQ(std::vector<std::string>{},
                          missingFrom(output, writtenPaths(outcome.report)))
                    << outcome.report;
            }
            std::remove(output.c_str());
        }
        // The sweep reached the changes, and the superblock's write among them.
        EXPECT_GT(refused, writes / 2);
        EXPECT_GT(superblocks, 0);
        EXPECT_LE(torn, 2 * (changes + 1));
    }
}

}  // namespace hdf5_file_full_disk_test
