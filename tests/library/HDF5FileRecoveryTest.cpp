// HDF5File after a write fails: a close whose last write-out fails, and a file that two objects
// hold open, which the library keeps as one. A failure is one write refused (EFBIG) by a
// file-size limit; each run is a child that ends by exit(), so that the library's own clean-up
// at exit runs, where a file it failed to close ended the process by SIGSEGV.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5Durability.h"
#include "HDF5File.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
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
// write fails there, closes; the driver keeps the failure, and the file is as last written out.
TEST_F(HDF5FileRecovery, TheLibrarysCloseSucceedsWhenTheWriteOutInsideItFails) {
    const ChildOutcome outcome = runExitingChild([&](ChildReport& report) {
        const hid_t file = H5Fcreate(fileName.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT,
                                     HDF5Durability::fileAccessList());
        if (file < 0 || H5Fflush(file, H5F_SCOPE_LOCAL) < 0 || !HDF5Durability::nameNewFile(file)) {
            report += "no file\n";
            return;
        }
        const hid_t group = H5Gcreate2(file, "/G", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Gclose(group);
        HDF5Durability::takeCloseFailure();
        OneWriteFails failing;
        report += std::string(H5Fclose(file) >= 0 ? "closed" : "close failed") + "\n";
        const HDF5Durability::WriteFailure failure = HDF5Durability::takeCloseFailure();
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

}  // namespace hdf5_file_recovery_test
