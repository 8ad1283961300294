// HDF5File after a disk that keeps failing: every write fails (a file-size limit of 0, its signal
// ignored), so that the file cannot even be opened again to write after the failed change. Later
// reads answer from the file as it is on disk, and later changes are refused with the reason of
// the failure; once the disk works again, the file closes and opens to write as before. Each run
// is a child, as the limit is the process's.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "HDF5FileSupport.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace hdf5_file_sticky_failure_test {

// Number of doubles in each test array.
constexpr int kArrayLength = 100;

// All elements are k + 0.5: for k = 3, 100 copies of 3.5.
std::vector<double> arrayNumbered(int k) { return std::vector<double>(kArrayLength, k + 0.5); }

// Every write to a regular file fails with EFBIG while it lives; only the soft limit, which the
// process may raise again.
class DiskKeepsFailing {
public:
    // Saves the old limits and ignores SIGXFSZ, so an over-limit write returns EFBIG instead of
    // killing the process. It then lowers only the soft limit to 0 and keeps the hard limit, so
    // the destructor can raise it again.
    DiskKeepsFailing() {
        getrlimit(RLIMIT_FSIZE, &before);
        signalBefore = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &none);
    }
    // Puts the limit back before the signal handling, so no write happens under the old handler
    // while the limit is still 0.
    ~DiskKeepsFailing() {
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, signalBefore);
    }
    // A copy would restore the saved limits a second time, so copying is not allowed.
    DiskKeepsFailing(const DiskKeepsFailing&) = delete;
    DiskKeepsFailing& operator=(const DiskKeepsFailing&) = delete;

private:
    // The limits in force before, restored by the destructor.
    rlimit before{};
    void (*signalBefore)(int) = SIG_DFL;
};

class HDF5FileStickyFailure : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileStickyFailure_") + ".hdf5";
        std::remove(fileName.c_str());
        // Keeps HDF5 from printing its error stack for the failures these tests expect.
        H5::Exception::dontPrint();
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    std::string fileName;
};

TEST_F(HDF5FileStickyFailure, ReadsAnswerFromTheDiskAndChangesAreRefusedWithTheReason) {
    const std::string reason = std::strerror(EFBIG);
    // The shared tail of every refusal made after the failed change.
    const std::string refused =
        " to HDF5 file " + fileName + ": it is open only to read since a change failed: " + reason;
    std::vector<double> values = arrayNumbered(3);
    arma::Mat<float> matrix(2, 3, arma::fill::value(1.5f));
    struct Call {
        const char* name;
        std::function<std::string(HDF5File&)> call;
        // The line outcomeOf must produce for this call.
        std::string expected;  // outcomeOf's line
    };
    // Calls made after d2's write has failed, while the disk still fails: reads must answer from
    // the file on disk, and changes must be refused.
    const Call later[] = {
        {"hasGroup", [](HDF5File& f) { return std::to_string(f.hasGroup("/G")); }, "value 1"},
        {"hasGroup of a missing group",
         [](HDF5File& f) { return std::to_string(f.hasGroup("/H")); }, "value 0"},
        {"hasDataset written before",
         [](HDF5File& f) { return std::to_string(f.hasDataset("/G", "d1")); }, "value 1"},
        {"hasDataset of the failed change",
         [](HDF5File& f) { return std::to_string(f.hasDataset("/G", "d2")); }, "value 0"},
        {"readArray",
         [](HDF5File& f) {
             std::vector<double> read;
             f.readArray("/G", "d1", read);
             return std::to_string(read == arrayNumbered(1));
         },
         "value 1"},
        {"readDoubleGroupAttribute",
         [](HDF5File& f) { return std::to_string(f.readDoubleGroupAttribute("/G", "scale")); },
         "value 0.250000"},
        {"createGroup", [](HDF5File& f) { return f.createGroup("/H"), std::string(); },
         "H5FileException: HDF5File::createGroup(): cannot write group /H" + refused},
        {"writeArray",
         [&](HDF5File& f) {
             return f.writeArray("/G", "d3", values.data(), kArrayLength), std::string();
         },
         "H5FileException: HDF5File::writeArray(): cannot write array /G/d3" + refused},
        {"writeArray of a matrix",
         [&](HDF5File& f) { return f.writeArray("/G", "m", matrix), std::string(); },
         "H5FileException: HDF5File::writeArray(): cannot write array /G/m" + refused},
        {"writeAttribute",
         [](HDF5File& f) { return f.writeAttribute("/G", "offset", 1.0), std::string(); },
         "H5FileException: HDF5File::writeAttribute(): cannot write attribute offset of group "
         "/G" +
             refused},
        {"a batch",
         [&](HDF5File& f) {
             // Inside a batch, the write is refused at once, before writeOut is reached.
             HDF5File::Batch batch(f, "the batch");
             f.writeArray("/G", "d4", values.data(), kArrayLength);
             batch.writeOut();
             return std::string();
         },
         "H5FileException: HDF5File::writeArray(): cannot write array /G/d4" + refused},
    };
    // Runs in a child, because the file-size limit and the signal handling belong to the whole
    // process.
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        HDF5File file(fileName, false);
        file.createGroup("/G");
        file.writeAttribute("/G", "scale", 0.25);
        // d0 and d1 are written before the failure; later reads must still find them.
        for (int k : {0, 1}) {
            std::vector<double> numbered = arrayNumbered(k);
            file.writeArray("/G", "d" + std::to_string(k), numbered.data(), kArrayLength);
        }
        {
            // The block's end lifts the limit, so the close and reopen below happen on a disk that
            // works again.
            DiskKeepsFailing failing;
            std::vector<double> numbered = arrayNumbered(2);
            report += outcomeOf([&] {
                          file.writeArray("/G", "d2", numbered.data(), kArrayLength);
                          return std::string();
                      }) +
                      "\n";
            for (const Call& c : later) {
                report += outcomeOf([&] { return c.call(file); }) + "\n";
            }
        }
        // The close must succeed, and the file must reopen to write as before, which d5 proves.
        report += outcomeOf([&] { return file.close(), std::string("closed"); }) + "\n";
        file.open(fileName, false);
        std::vector<double> numbered = arrayNumbered(5);
        report += outcomeOf([&] {
                      file.writeArray("/G", "d5", numbered.data(), kArrayLength);
                      return std::string("written");
                  }) +
                  "\n";
        file.close();
    });
    // The failed change itself reports the plain reason, without "open only to read".
    std::vector<std::string> expected = {
        "H5FileException: HDF5File::writeArray(): cannot write "
        "array /G/d2 to HDF5 file " +
        fileName + ": " + reason};
    for (const Call& c : later) {
        expected.push_back(c.expected);
    }
    expected.push_back("value closed");
    expected.push_back("value written");
    const std::vector<std::string> lines = linesOf(outcome.report);
    ASSERT_EQ(expected.size(), lines.size()) << outcome.report;
    EXPECT_EQ(expected.front(), lines.front());
    // Compared line by line, so a mismatch names the call that gave it.
    for (std::size_t k = 0; k < std::size(later); ++k) {
        EXPECT_EQ(expected[k + 1], lines[k + 1]) << later[k].name;
    }
    EXPECT_EQ(std::vector<std::string>(expected.end() - 2, expected.end()),
              std::vector<std::string>(lines.end() - 2, lines.end()));

    // Read in the parent: d0, d1 and d5 must hold their values, and every refused change must be
    // missing.
    H5::H5File raw(fileName, H5F_ACC_RDONLY);
    for (int k : {0, 1, 5}) {
        SCOPED_TRACE("array d" + std::to_string(k));
        std::vector<double> read(kArrayLength);
        raw.openDataSet("/G/d" + std::to_string(k)).read(read.data(), H5::PredType::NATIVE_DOUBLE);
        EXPECT_EQ(arrayNumbered(k), read);
    }
    for (const char* absent : {"/G/d2", "/G/d3", "/G/d4", "/G/m", "/H"}) {
        // H5Lexists returns 0 for a missing link and a negative number on error; neither counts as
        // present.
        EXPECT_LE(H5Lexists(raw.getId(), absent, H5P_DEFAULT), 0) << absent;
    }
}

// The library keeps a file that two objects hold as one: after a failure through either, both
// read it and both refuse changes with the failure's reason.
TEST_F(HDF5FileStickyFailure, BothHoldersOfTheFileReadItAndRefuseChanges) {
    const std::string refused =
        " to HDF5 file " + fileName +
        ": it is open only to read since a change failed: " + std::strerror(EFBIG);
    // The bool indexes holders, so the failing write goes through the first object (0) or the
    // second (1).
    for (const bool failingInSecond : {false, true}) {
        SCOPED_TRACE(failingInSecond ? "failing in the second" : "failing in the first");
        std::remove(fileName.c_str());
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            HDF5File first(fileName, false);
            first.createGroup("/G");
            // A second HDF5File on the same file, opened while the first still holds it.
            HDF5File second(fileName, false);
            std::vector<double> values = arrayNumbered(0);
            first.writeArray("/G", "d0", values.data(), kArrayLength);
            DiskKeepsFailing failing;
            HDF5File* holders[] = {&first, &second};
            report +=
                outcomeOf([&] {
                    // This write fails with EFBIG; after it, each holder is asked whether d0
                    // exists and then tries a change.
                    holders[failingInSecond]->writeArray("/G", "d1", values.data(), kArrayLength);
                    return std::string();
                }) +
                "\n";
            for (HDF5File* holder : holders) {
                report +=
                    outcomeOf([&] { return std::to_string(holder->hasDataset("/G", "d0")); }) +
                    "\n";
                report += outcomeOf([&] {
                              holder->writeArray("/G", "d2", values.data(), kArrayLength);
                              return std::string();
                          }) +
                          "\n";
            }
        });
        const std::string refusedD2 =
            "H5FileException: HDF5File::writeArray(): cannot write array /G/d2" + refused;
        // First the failure with its plain reason, then for each holder "value 1" for d0 and the
        // sticky refusal of d2.
        const std::vector<std::string> expected = {
            "H5FileException: HDF5File::writeArray(): cannot write array /G/d1 to HDF5 file " +
                fileName + ": " + std::strerror(EFBIG),
            "value 1", refusedD2, "value 1", refusedD2};
        EXPECT_EQ(expected, linesOf(outcome.report));
    }
}

}  // namespace hdf5_file_sticky_failure_test
