// HDF5File after a write fails once (suites HDF5FileRecovery and HDF5FileFailedWrite).
// HDF5FileRecovery: a close whose last write-out fails, and a file that two objects hold open,
// which the library keeps as one. A failure is one write refused (EFBIG) by a file-size limit;
// each run is a child that ends by exit(), so that the library's own clean-up at exit runs, where
// a file it failed to close ended the process by SIGSEGV. HDF5FileFailedWrite: stopPointWriter
// with each of its writes failing once in turn (EIO, ENOSPC), and with its last writes failing,
// the very last in its close at exit; the writer runs in a child process with the write fault
// shim preloaded.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5Durability.h"
#include "HDF5File.h"
#include "HDF5FileWalk.h"
#include "StopPointWriterFixture.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <vector>

namespace hdf5_file_recovery_test {

constexpr int kArrayLength = 100;

std::vector<double> arrayNumbered(int k) { return std::vector<double>(kArrayLength, k + 0.75); }

// Makes the next write to a regular file fail with EFBIG, once, as a transient fault of the disk
// does: a file-size limit of 0 refuses it, and the SIGXFSZ that comes with the refusal lifts the
// limit again. Only the soft limit, which the process may raise.
class OneWriteFails {
public:
    OneWriteFails() {
        getrlimit(RLIMIT_FSIZE, &before);
        limitBefore = before;
        struct sigaction lift {};
        lift.sa_handler = [](int) { setrlimit(RLIMIT_FSIZE, &limitBefore); };
        sigemptyset(&lift.sa_mask);
        sigaction(SIGXFSZ, &lift, &handlerBefore);
        const rlimit none{0, before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~OneWriteFails() {
        setrlimit(RLIMIT_FSIZE, &before);
        sigaction(SIGXFSZ, &handlerBefore, nullptr);
    }
    OneWriteFails(const OneWriteFails&) = delete;
    OneWriteFails& operator=(const OneWriteFails&) = delete;

private:
    static rlimit limitBefore;
    rlimit before{};
    struct sigaction handlerBefore {};
};

rlimit OneWriteFails::limitBefore{};

// Runs `body` in a child that ends by exit(0), as a program returning from main does.
ChildOutcome runExitingChild(const std::function<void(ChildReport&)>& body) {
    return runInChild([&](ChildReport& report) {
        body(report);
        report += "exiting\n";
        std::exit(0);
    });
}

// "written <k>" or "refused <k>: <message>".
std::string writeNumbered(HDF5File& file, int k) {
    std::vector<double> values = arrayNumbered(k);
    try {
        file.writeArray("/G", "d" + std::to_string(k), values.data(), kArrayLength);
        return "written " + std::to_string(k);
    } catch (const H5FileException& exception) {
        return "refused " + std::to_string(k) + ": " + exception.what();
    }
}

std::string closing(HDF5File& file, const std::string& name) {
    try {
        file.close();
        return "closed " + name;
    } catch (const H5FileException& exception) {
        return "close of " + name + ": " + exception.what();
    }
}

// The arrays "/G/d<k>" on disk: those expected with their values, the others absent.
void expectArraysOnDisk(const std::string& fileName, const std::vector<int>& present,
                        const std::vector<int>& absent) {
    try {
        H5::H5File raw(fileName, H5F_ACC_RDONLY);
        for (int k : present) {
            SCOPED_TRACE("array d" + std::to_string(k));
            H5::DataSet dataset = raw.openDataSet("/G/d" + std::to_string(k));
            std::vector<double> values(kArrayLength);
            dataset.read(values.data(), H5::PredType::NATIVE_DOUBLE);
            EXPECT_EQ(arrayNumbered(k), values);
        }
        for (int k : absent) {
            const std::string path = "/G/d" + std::to_string(k);
            EXPECT_LE(H5Lexists(raw.getId(), path.c_str(), H5P_DEFAULT), 0) << path;
        }
    } catch (const H5::Exception& exception) {
        ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
    }
}

class HDF5FileRecovery : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileRecovery_") + ".hdf5";
        std::remove(fileName.c_str());
        H5::Exception::dontPrint();
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    void expectExitedNormally(const ChildOutcome& outcome) {
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
    }

    std::string fileName;
};

// The library frees a file whose close fails and still closes it once more at exit.
TEST_F(HDF5FileRecovery, ACloseWhoseLastWriteFailsRaisesAndTheProcessExitsNormally) {
    const ChildOutcome outcome = runExitingChild([&](ChildReport& report) {
        HDF5File file(fileName, false);
        file.createGroup("/G");
        report += writeNumbered(file, 0) + "\n";
        {
            OneWriteFails failing;
            report += closing(file, "the file") + "\n";
        }
        report += closing(file, "the file again") + "\n";
    });
    expectExitedNormally(outcome);
    const std::vector<std::string> expected = {
        "written 0",
        "close of the file: HDF5File::close(): cannot close HDF5 file " + fileName + ": " +
            std::strerror(EFBIG),
        "closed the file again", "exiting"};
    EXPECT_EQ(expected, linesOf(outcome.report));
    expectArraysOnDisk(fileName, {0}, {});
}

// The same below HDF5File: a file closed by the library with changes not written out, whose first
// write fails there, closes; the driver keeps the failure in the open's record, and the file is
// as last written out.
TEST_F(HDF5FileRecovery, TheLibrarysCloseSucceedsWhenTheWriteOutInsideItFails) {
    const ChildOutcome outcome = runExitingChild([&](ChildReport& report) {
        const auto record = std::make_shared<HDF5Durability::FailureRecord>();
        const hid_t accessList = HDF5Durability::accessListReportingTo(record);
        const hid_t file = H5Fcreate(fileName.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, accessList);
        H5Pclose(accessList);
        if (file < 0 || H5Fflush(file, H5F_SCOPE_LOCAL) < 0 || !HDF5Durability::nameNewFile(file)) {
            report += "no file\n";
            return;
        }
        const hid_t group = H5Gcreate2(file, "/G", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Gclose(group);
        record->take();
        OneWriteFails failing;
        report += std::string(H5Fclose(file) >= 0 ? "closed" : "close failed") + "\n";
        const HDF5Durability::WriteFailure failure = record->take();
        report += std::string(failure.happened ? "failure kept: " : "no failure kept") +
                  (failure.happened ? HDF5Durability::describe(failure) : "") + "\n";
    });
    expectExitedNormally(outcome);
    const std::vector<std::string> expected = {
        "closed", "failure kept: " + std::string(std::strerror(EFBIG)), "exiting"};
    EXPECT_EQ(expected, linesOf(outcome.report));
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(0, H5Lexists(file, "/G", H5P_DEFAULT));
    H5Fclose(file);
}

// Two objects hold one file; writes fail during one change, made through either. The change is
// dropped from both, the changes after it are written, both close, and the process exits.
TEST_F(HDF5FileRecovery, AFailedChangeToAFileHeldTwiceIsDroppedAndTheNextOnesAreWritten) {
    for (const bool failingInSecond : {false, true}) {
        SCOPED_TRACE(failingInSecond ? "failing in the second" : "failing in the first");
        std::remove(fileName.c_str());
        const ChildOutcome outcome = runExitingChild([&](ChildReport& report) {
            HDF5File first(fileName, false);
            first.createGroup("/G");
            HDF5File second(fileName, false);
            report += writeNumbered(first, 0) + "\n";
            report += writeNumbered(second, 1) + "\n";
            {
                OneWriteFails failing;
                report += writeNumbered(failingInSecond ? second : first, 2) + "\n";
            }
            report += writeNumbered(first, 3) + "\n";
            report += writeNumbered(second, 4) + "\n";
            report +=
                std::string(first.hasGroup("/G") && second.hasGroup("/G") ? "open\n" : "closed\n");
            report += closing(first, "the first") + "\n";
            report += writeNumbered(second, 5) + "\n";
            report += closing(second, "the second") + "\n";
        });
        expectExitedNormally(outcome);
        const std::vector<std::string> lines = linesOf(outcome.report);
        ASSERT_EQ(10u, lines.size()) << outcome.report;
        EXPECT_EQ("written 0", lines[0]);
        EXPECT_EQ("written 1", lines[1]);
        EXPECT_EQ(0u, lines[2].rfind("refused 2: HDF5File::writeArray(): cannot ", 0)) << lines[2];
        EXPECT_NE(std::string::npos, lines[2].find(std::strerror(EFBIG))) << lines[2];
        const std::vector<std::string> rest(lines.begin() + 3, lines.end());
        const std::vector<std::string> expected = {
            "written 3", "written 4",         "open",   "closed the first",
            "written 5", "closed the second", "exiting"};
        EXPECT_EQ(expected, rest);
        expectArraysOnDisk(fileName, {0, 1, 3, 4, 5}, {2});
    }
}

// A batch on a file held twice could be written out in part by the other holder, and could not be
// dropped: it is refused before it starts, and so is a second open while a batch is under way.
TEST_F(HDF5FileRecovery, ABatchIsRefusedOnAFileHeldTwiceAndASecondOpenDuringABatch) {
    const std::string heldTwice =
        "HDF5File::Batch(): cannot make the test's arrays one change: HDF5 file " + fileName +
        " is open more than once in this process";
    const std::string openDuringBatch = "HDF5File::open(): cannot open HDF5 file " + fileName +
                                        " while a batch of changes to it is under way";
    const ChildOutcome outcome = runExitingChild([&](ChildReport& report) {
        HDF5File first(fileName, false);
        first.createGroup("/G");
        {
            HDF5File second(fileName, false);
            try {
                HDF5File::Batch batch(first, "the test's arrays");
                report += writeNumbered(first, 0) + "\n";
                throw std::runtime_error("the batch ends by an exception");
            } catch (const H5FileException& exception) {
                report += std::string("refused batch: ") + exception.what() + "\n";
            } catch (const std::runtime_error& exception) {
                report += std::string(exception.what()) + "\n";
            }
            report += writeNumbered(second, 1) + "\n";
        }
        try {
            HDF5File::Batch batch(first, "the test's arrays");
            report += writeNumbered(first, 2) + "\n";
            try {
                HDF5File second(fileName, false);
                report += "opened during the batch\n";
            } catch (const H5FileException& exception) {
                report += std::string("refused open: ") + exception.what() + "\n";
            }
            report += writeNumbered(first, 3) + "\n";
            batch.writeOut();
            report += "batch written\n";
        } catch (const H5FileException& exception) {
            report += std::string("refused batch: ") + exception.what() + "\n";
        }
        HDF5File second(fileName, false);
        report += writeNumbered(second, 4) + "\n";
    });
    expectExitedNormally(outcome);
    const std::vector<std::string> lines = linesOf(outcome.report);
    ASSERT_EQ(8u, lines.size()) << outcome.report;
    EXPECT_EQ(0u, lines[0].rfind("refused batch: " + heldTwice, 0)) << lines[0];
    EXPECT_EQ("written 1", lines[1]);
    EXPECT_EQ("written 2", lines[2]);
    EXPECT_EQ(0u, lines[3].rfind("refused open: " + openDuringBatch, 0)) << lines[3];
    EXPECT_EQ("written 3", lines[4]);
    EXPECT_EQ("batch written", lines[5]);
    EXPECT_EQ("written 4", lines[6]);
    EXPECT_EQ("exiting", lines[7]);
    expectArraysOnDisk(fileName, {1, 2, 3, 4}, {0});
}

// "written <k>", "refused <k>: <message>" for HDF5File's refusal, or "refused <k> by the library"
// for the library's own exception.
std::string attemptNumbered(HDF5File& file, int k) {
    try {
        return writeNumbered(file, k);
    } catch (const H5::Exception&) {
        return "refused " + std::to_string(k) + " by the library";
    }
}

// A batch on a file opened to read, ended by the library's refusal of its change, leaves the file
// open to read only: the roll-back that drops the batch's changes never opens it to write.
TEST_F(HDF5FileRecovery, ABatchOnAFileOpenedToReadLeavesItReadOnly) {
    const ChildOutcome outcome = runExitingChild([&](ChildReport& report) {
        {
            HDF5File writer(fileName, false);
            writer.createGroup("/G");
            report += writeNumbered(writer, 0) + "\n";
        }
        HDF5File reader(fileName, true);
        try {
            HDF5File::Batch batch(reader, "the test's arrays");
            report += writeNumbered(reader, 1) + "\n";
            batch.writeOut();
        } catch (const H5::Exception&) {
            report += "refused batch by the library\n";
        }
        report += attemptNumbered(reader, 2) + "\n";
        report += std::string(reader.hasDataset("/G", "d0") ? "reads d0" : "lost d0") + "\n";
        report += closing(reader, "the reader") + "\n";
    });
    expectExitedNormally(outcome);
    const std::vector<std::string> expected = {"written 0",
                                               "refused batch by the library",
                                               "refused 2 by the library",
                                               "reads d0",
                                               "closed the reader",
                                               "exiting"};
    EXPECT_EQ(expected, linesOf(outcome.report));
    expectArraysOnDisk(fileName, {0}, {1, 2});
}

// A batch under way on one file refuses a second open of that file only: another file opens, on
// the same filesystem, and takes its changes.
TEST_F(HDF5FileRecovery, AnotherFileOpensWhileABatchIsUnderWay) {
    const std::string otherName = "other_" + fileName;
    std::remove(otherName.c_str());
    const ChildOutcome outcome = runExitingChild([&](ChildReport& report) {
        HDF5File(otherName, false).close();  // an existing file, which is checked
        HDF5File first(fileName, false);
        first.createGroup("/G");
        HDF5File::Batch batch(first, "the test's arrays");
        report += writeNumbered(first, 0) + "\n";
        try {
            HDF5File other(otherName, false);
            other.createGroup("/G");
            report += writeNumbered(other, 1) + "\n";
        } catch (const H5FileException& exception) {
            report += std::string("refused open: ") + exception.what() + "\n";
        }
        batch.writeOut();
        report += "batch written\n";
    });
    expectExitedNormally(outcome);
    const std::vector<std::string> expected = {"written 0", "written 1", "batch written",
                                               "exiting"};
    EXPECT_EQ(expected, linesOf(outcome.report));
    expectArraysOnDisk(fileName, {0}, {});
    expectArraysOnDisk(otherName, {1}, {});
    std::remove(otherName.c_str());
}

// The library's identifier of the open file `fileName`.
hid_t libraryIdOf(const std::string& fileName) {
    hid_t ids[16];
    const ssize_t count = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, 16, ids);
    for (ssize_t k = 0; k < count; ++k) {
        char name[4096];
        if (H5Fget_name(ids[k], name, sizeof name) > 0 && fileName == name) {
            return ids[k];
        }
    }
    return H5I_INVALID_HID;
}

// What the driver saw fail is reported by the operation it failed in, and by no later one: an
// open after a failed change, a change after one that could not be dropped (the library's own
// handle holds the file too), a close after another file's close failed.
TEST_F(HDF5FileRecovery, AFailureIsReportedOnlyByTheOperationThatMetIt) {
    const std::string otherName = "other_" + fileName;
    const std::string fileTooLarge = std::strerror(EFBIG);
    struct Case {
        const char* name;
        std::function<void(ChildReport&)> run;
        std::vector<std::string> expected;  // a line ending in "..." stands for its beginning
        std::vector<int> present, absent;   // arrays of fileName
    };
    const Case cases[] = {
        {"an open after a failed change",
         [&](ChildReport& report) {
             HDF5File file(fileName, false);
             file.createGroup("/G");
             {
                 OneWriteFails failing;
                 report += writeNumbered(file, 0) + "\n";
             }
             {
                 std::FILE* text = std::fopen(otherName.c_str(), "w");
                 std::fputs("not an HDF5 file\n", text);
                 std::fclose(text);
             }
             try {
                 HDF5File other(otherName, true);
                 report += "opened a text file\n";
             } catch (const H5FileException& exception) {
                 report += std::string("refused open: ") + exception.what() + "\n";
             } catch (const H5::Exception&) {
                 report += "refused open by the library\n";
             }
             report += writeNumbered(file, 1) + "\n";
         },
         {"refused 0: HDF5File::writeArray(): cannot ...", "refused open by the library",
          "written 1"},
         {1},
         {0}},
        {"a change after one that could not be dropped, and the close",
         [&](ChildReport& report) {
             HDF5File file(fileName, false);
             file.createGroup("/G");
             report += writeNumbered(file, 0) + "\n";
             // An object of the library's own, open on the file: a failed change cannot be
             // dropped by closing the file.
             const hid_t group = H5Gopen2(libraryIdOf(fileName), "/G", H5P_DEFAULT);
             {
                 OneWriteFails failing;
                 report += writeNumbered(file, 1) + "\n";
             }
             report += writeNumbered(file, 2) + "\n";
             H5Gclose(group);
             report += closing(file, "the file") + "\n";
         },
         {"written 0", "refused 1: HDF5File::writeArray(): cannot ...",
          "refused 2: HDF5File::writeArray(): cannot write array /G/d2 to HDF5 file " + fileName,
          "close of the file: HDF5File::close(): cannot close HDF5 file " + fileName},
         {0},
         {1, 2}},
        {"a close after another file's close failed",
         [&](ChildReport& report) {
             HDF5File first(fileName, false);
             first.createGroup("/G");
             HDF5File second(fileName, false);
             report += writeNumbered(first, 0) + "\n";
             const hid_t other = H5Fcreate(otherName.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT,
                                           HDF5Durability::fileAccessList());
             if (other < 0 || H5Fflush(other, H5F_SCOPE_LOCAL) < 0 ||
                 !HDF5Durability::nameNewFile(other)) {
                 report += "no other file\n";
                 return;
             }
             H5Gclose(H5Gcreate2(other, "/G", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
             {
                 OneWriteFails failing;
                 H5Fclose(other);  // its failure is left in its own record
             }
             // The library keeps the file open for the second: the first's close closes nothing.
             report += closing(first, "the first") + "\n";
             report += writeNumbered(second, 1) + "\n";
             report += closing(second, "the second") + "\n";
         },
         {"written 0", "closed the first", "written 1", "closed the second"},
         {0, 1},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(fileName.c_str());
        std::remove(otherName.c_str());
        const ChildOutcome outcome = runExitingChild(c.run);
        expectExitedNormally(outcome);
        std::vector<std::string> lines = linesOf(outcome.report);
        std::vector<std::string> expected = c.expected;
        expected.push_back("exiting");
        ASSERT_EQ(expected.size(), lines.size()) << outcome.report;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const std::string& line = expected[k];
            if (line.size() > 3 && line.compare(line.size() - 3, 3, "...") == 0) {
                EXPECT_EQ(0u, lines[k].rfind(line.substr(0, line.size() - 3), 0)) << lines[k];
                EXPECT_NE(std::string::npos, lines[k].find(fileTooLarge)) << lines[k];
            } else {
                EXPECT_EQ(line, lines[k]);
            }
        }
        expectArraysOnDisk(fileName, c.present, c.absent);
    }
    std::remove(otherName.c_str());
}

}  // namespace hdf5_file_recovery_test

// The sweep of failed writes and the writer's last writes failing, on the fixture of the tests
// that run stopPointWriter images.
namespace hdf5_file_failed_write_test {

using namespace stop_point_writer_fixture;

// The errors a write may fail with, and the writes that fail in two shares (the odd ones, the
// even ones), one pair per test, so that ctest runs them side by side.
class HDF5FileFailedWrite : public StopPointWriterFixture,
                            public testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(HDF5FileFailedWrite, AWriteThatFailsOnceLosesOnlyItsChangeAndListsNoNameTwice) {
    const auto [error, share] = GetParam();
    auto nested = [&](const std::string& output, std::vector<std::string> settings) {
        settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return ProgramRun{{KORVAN_STOP_POINT_WRITER, "nested", output}, settings};
    };
    const std::string countFile = fileName + ".writes";
    const ChildOutcome whole =
        runPrograms({nested(fileName, {"KORVAN_COUNT_WRITES=" + countFile})}, 1).front();
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.report;
    ASSERT_EQ(std::string::npos, whole.report.find("refused")) << whole.report;
    int writes = 0;
    std::ifstream(countFile) >> writes;
    std::remove(countFile.c_str());
    ASSERT_GT(writes, 100);

    SCOPED_TRACE(std::strerror(error));
    std::vector<int> failingWrites;
    std::vector<ProgramRun> runs;
    for (int n = 1 + share; n <= writes; n += 2) {
        const std::string output = fileName + "." + std::to_string(n) + ".hdf5";
        std::remove(output.c_str());
        failingWrites.push_back(n);
        runs.push_back(nested(output, {"KORVAN_FAIL_AT_WRITE=" + std::to_string(n),
                                       "KORVAN_FAIL_ERRNO=" + std::to_string(error)}));
    }
    const unsigned int parallel = sweepParallelism();
    const std::vector<ChildOutcome> outcomes = runPrograms(runs, parallel);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE("write " + std::to_string(failingWrites[k]) + " fails");
        const std::string& output = runs[k].arguments[2];
        const ChildOutcome& outcome = outcomes[k];
        const std::vector<std::string> lines = linesOf(outcome.report);
        ASSERT_FALSE(lines.empty()) << describeStatus(outcome.status);
        if (lines.front().rfind("refused open: ", 0) == 0) {
            // The new file's first write-out: there is none.
            EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1)
                << describeStatus(outcome.status);
            struct stat status;
            EXPECT_NE(0, stat(output.c_str(), &status));
            continue;
        }
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
        // The failed write spoils one change; every later one is written, but for those
        // that need what the spoiled change would have made (the group that was refused).
        std::string spoiled;
        for (const std::string& line : lines) {
            if (line.rfind("refused ", 0) != 0) {
                continue;
            }
            const std::string path = line.substr(8, line.find(": ") - 8);
            if (spoiled.empty()) {
                spoiled = path;
                EXPECT_NE(std::string::npos, line.find(std::strerror(error))) << line;
            } else {
                EXPECT_TRUE(path.rfind(spoiled + "/", 0) == 0 ||
                            path.rfind(spoiled + "@", 0) == 0)
                    << line << " after " << spoiled << " was refused";
            }
        }
        EXPECT_EQ("", unreadableParts(output));
        for (const std::string group : {"/", "/A", "/A/B", "/A/B/C"}) {
            EXPECT_EQ(std::vector<std::string>{}, namesListedTwice(output, group)) << group;
        }
        const hid_t file = H5Fopen(output.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        ASSERT_GE(file, 0);
        for (const std::string& line : lines) {
            if (line.rfind("written ", 0) != 0) {
                continue;
            }
            const std::string path = line.substr(8);
            const std::size_t at = path.find('@');
            if (at != std::string::npos) {
                EXPECT_GT(H5Aexists_by_name(file, path.substr(0, at).c_str(),
                                            path.substr(at + 1).c_str(), H5P_DEFAULT),
                          0)
                    << path;
            } else if (path.size() > 6 && path.substr(path.size() - 6) == "/batch") {
                const std::string group = path.substr(0, path.size() - 6);
                for (int k = 0; k < 3; ++k) {
                    const std::string name = group + "/batch" + std::to_string(k);
                    EXPECT_GT(H5Lexists(file, name.c_str(), H5P_DEFAULT), 0) << name;
                }
            } else {
                EXPECT_GT(H5Lexists(file, path.c_str(), H5P_DEFAULT), 0) << path;
            }
        }
        H5Fclose(file);
        std::remove(output.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryError, HDF5FileFailedWrite,
    testing::Combine(testing::Values(EIO, ENOSPC), testing::Values(0, 1)),
    [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
        return std::string(std::get<0>(info.param) == EIO ? "EIO" : "ENOSPC") +
               (std::get<1>(info.param) == 0 ? "_oddWrites" : "_evenWrites");
    });

// The writer's last writes fail one at a time with EIO, the very last one in its close at exit:
// an image whose write-out fails is refused, a close that fails is logged, and the writer ends
// by returning from main, through the library's clean-up at exit, with every image it reported.
TEST_F(HDF5FileFailedWrite, AWriterWhoseLastWritesFailExitsNormallyWithWhatItReported) {
    const std::string countFile = fileName + ".writes";
    const ChildOutcome whole = runWriter({"KORVAN_COUNT_WRITES=" + countFile});
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0)
        << describeStatus(whole.status);
    int writes = 0;
    std::ifstream(countFile) >> writes;
    std::remove(countFile.c_str());
    ASSERT_GT(writes, 10);
    for (int n = writes - 3; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
        const ChildOutcome outcome = runWriter({"KORVAN_FAIL_AT_WRITE=" + std::to_string(n)});
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
        const std::vector<std::string> images = reportedImages(outcome.report);
        EXPECT_GE(images.size(), static_cast<std::size_t>(kImages - 1)) << outcome.report;
        EXPECT_EQ("", unreadableParts(fileName));
        expectImagesInFile(fileName, images);
    }
}

}  // namespace hdf5_file_failed_write_test
