// The driver's lock on a file that another process holds: a reader there keeps a writer here out
// and lets a reader in, and a writer there keeps both out. Each open leaves every byte of the
// file. HDF5_USE_FILE_LOCKING=FALSE, which the library reads when it starts, switches the lock
// off in a writer (stopPointWriter) as it does the library's.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "HDF5FileWalk.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hdf5_file_lock_test {

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "opened", or the exception's text.
std::string openOutcome(const std::string& path, bool readOnly) {
    HDF5File file;
    try {
        file.open(path, readOnly);
        return file.hasGroup("/G") ? "opened" : "opened, without /G";
    } catch (const H5::Exception& exception) {
        return exception.getDetailMsg();
    } catch (const std::exception& exception) {
        return exception.what();
    }
}

// A child process that holds the file open through HDF5File, to read or to write, until it is
// told to close it.
struct Holder {
    Holder(const std::string& path, bool readOnly)
        : child([&] { held.emplace(path, readOnly); }, [&] { held->close(); }) {}

    bool isHolding() const { return child.isHolding(); }
    // The child's exit status once it closed the file, or -1.
    int finish() { return child.finish(); }

    std::optional<HDF5File> held;  // the child's
    HoldingProcess child;
};

class HDF5FileLock : public testing::Test {
protected:
    void SetUp() override {
        scratch.setPrefix(testScratchName("hdf5FileLock_"));
        H5::Exception::dontPrint();
        path = scratch.add("held.hdf5");
        HDF5File file(path, false);
        file.createGroup("/G");
    }

    ScratchFiles scratch;
    std::string path;
};

TEST_F(HDF5FileLock, AReaderElsewhereKeepsWritersOutAndLetsReadersIn) {
    const std::string heldElsewhere =
        "HDF5File::open(): cannot open HDF5 file " + path + ": another process has it open";
    struct Case {
        const char* holder;
        bool holderReads;
        bool readOnly;
        std::string expected;
    };
    const Case cases[] = {
        {"a reader", true, false, heldElsewhere},
        {"a reader", true, true, "opened"},
        {"a writer", false, false, heldElsewhere},
        {"a writer", false, true, heldElsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.holder) + " holds it, opened " +
                     (c.readOnly ? "to read" : "to write"));
        Holder holder(path, c.holderReads);
        ASSERT_TRUE(holder.isHolding());
        const std::string before = bytesOf(path);
        EXPECT_EQ(c.expected, openOutcome(path, c.readOnly));
        EXPECT_TRUE(before == bytesOf(path)) << "the file changed";
        EXPECT_EQ(0, holder.finish());
    }
}

TEST_F(HDF5FileLock, AWriterWithLockingSwitchedOffOpensAFileThatAReaderHolds) {
    HDF5File reader(path, true);
    for (const bool locking : {true, false}) {
        SCOPED_TRACE(locking ? "locking on" : "locking switched off");
        std::vector<std::string> settings = {"ASAN_OPTIONS=verify_asan_link_order=0"};
        if (!locking) {
            settings.push_back("HDF5_USE_FILE_LOCKING=FALSE");
        }
        const ChildOutcome outcome =
            runProgram({KORVAN_STOP_POINT_WRITER, "images", path, "2"}, settings);
        SCOPED_TRACE(outcome.report);
        if (locking) {
            EXPECT_NE(std::string::npos, outcome.report.find("another process has it open"));
        } else {
            EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
                << describeStatus(outcome.status);
            EXPECT_EQ(std::string::npos, outcome.report.find("refused"));
        }
    }
    reader.close();
    EXPECT_EQ("", unreadableParts(path));
    HDF5File file(path, true);
    EXPECT_TRUE(file.hasDataset("/Images", "image01"));
}

}  // namespace hdf5_file_lock_test
