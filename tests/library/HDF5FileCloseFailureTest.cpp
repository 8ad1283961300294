// HDF5File's close when it fails (suite HDF5FileCloseFailure): on a full disk and with the file's
// descriptor closed behind the library, by close() and by the destructor. The failure is reported
// once and the object is closed; the arrays written before stay readable. Each case runs in a
// forked child.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "HDF5FileSupport.h"
#include "LogCapture.h"
#include "StopPointWriterFixture.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hdf5_file_close_failure_test {

using namespace stop_point_writer_fixture;

class HDF5FileCloseFailure : public StopPointWriterFixture {};

// Opens the file with HDF5's own interface and expects the arrays "/G/d<k>" for every k, with
// the values they were written with.
void expectArraysOnDisk(const std::string& fileName, const std::vector<int>& numbers) {
    try {
        H5::H5File raw(fileName, H5F_ACC_RDONLY);
        for (int k : numbers) {
            SCOPED_TRACE("array d" + std::to_string(k));
            H5::DataSet dataset = raw.openDataSet("/G/d" + std::to_string(k));
            std::vector<double> values(kArrayLength);
            dataset.read(values.data(), H5::PredType::NATIVE_DOUBLE);
            EXPECT_EQ(arrayNumbered(k), values);
        }
    } catch (const H5::Exception& exception) {
        ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
    }
}
// The descriptor through which this process holds the file, found by its inode (a file created
// without a name keeps that name in /proc/self/fd); -1 if none.
int descriptorOfFile(const std::string& fileName) {
    struct stat wanted;
    if (stat(fileName.c_str(), &wanted) != 0) {
        return -1;
    }
    int found = -1;
    DIR* directory = opendir("/proc/self/fd");
    while (dirent* entry = directory ? readdir(directory) : nullptr) {
        struct stat held;
        const int descriptor = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && descriptor != dirfd(directory) &&
            fstat(descriptor, &held) == 0 && held.st_dev == wanted.st_dev &&
            held.st_ino == wanted.st_ino) {
            found = descriptor;
        }
    }
    if (directory) {
        closedir(directory);
    }
    return found;
}

struct CloseCase {
    const char* name;
    bool diskFills;       // a file-size limit refuses the writes at some point
    bool descriptorLost;  // the file's descriptor is closed behind the library: it cannot close it
    bool byDestructor;    // the object is destroyed without a close() first
};

const CloseCase kCloseCases[] = {
    {"fullDisk", true, false, false},
    {"closeFails", false, true, false},
    {"destructorAfterCloseFails", false, true, true},
};

TEST_F(HDF5FileCloseFailure, CloseReportsAFailureOnceAndLeavesTheObjectClosed) {
    // The descriptor closed behind the library fails every write and close(2) alike.
    const std::string closeFailure =
        "HDF5File::close(): cannot close HDF5 file " + fileName + ": " + std::strerror(EBADF);
    for (const CloseCase& c : kCloseCases) {
        SCOPED_TRACE(c.name);
        std::remove(fileName.c_str());
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            if (c.diskFills) {
                limitFileSize(kFileSizeLimitBytes);
            }
            auto file = std::make_unique<HDF5File>(fileName, false);
            file->createGroup("/G");
            for (int k = 0; k < (c.diskFills ? kMostWrites : 3); ++k) {
                std::vector<double> values = arrayNumbered(k);
                try {
                    file->writeArray("/G", "d" + std::to_string(k), values.data(), kArrayLength);
                    report += "written " + std::to_string(k) + "\n";
                } catch (const H5FileException&) {
                    break;
                } catch (const H5::Exception&) {
                    break;
                }
            }
            if (c.descriptorLost) {
                close(descriptorOfFile(fileName));
            }
            clearCapturedLog();
            if (c.byDestructor) {
                file.reset();
                report += "destroyed, logged " + std::to_string(countErrors(closeFailure)) + "\n";
                return;
            }
            try {
                file->close();
                report += "closed\n";
            } catch (const H5FileException& exception) {
                report += std::string("H5FileException: ") + exception.what() + "\n";
            } catch (const H5::Exception& exception) {
                report += "HDF5 exception: " + exception.getDetailMsg() + "\n";
            }
            file->close();
            report += "closed again\n";
            report += outcomeOf([&] { return std::to_string(file->hasGroup("/G")); }) + "\n";
            file.reset();
            report += "destroyed, logged " + std::to_string(countErrors(closeFailure)) + "\n";
        });

        // Before, the object closed the file a second time inside the library and died there.
        if (!WIFEXITED(outcome.status) || WEXITSTATUS(outcome.status) != 0) {
            ADD_FAILURE() << "the writing child " << describeStatus(outcome.status) << "\n"
                          << outcome.report;
            continue;
        }
        const std::vector<int> written = writtenNumbers(outcome.report);
        EXPECT_FALSE(written.empty());
        if (c.diskFills) {
            EXPECT_LT(written.size(), static_cast<std::size_t>(kMostWrites));
        }
        std::vector<std::string> expected;
        for (int k : written) {
            expected.push_back("written " + std::to_string(k));
        }
        if (!c.byDestructor) {
            expected.push_back(c.descriptorLost ? "H5FileException: " + closeFailure : "closed");
            expected.push_back("closed again");
            expected.push_back("H5FileException: HDF5File::hasGroup(): file is not open.");
        }
        // The failure is logged once: by the exception that close() raises, or by the destructor.
        expected.push_back(c.descriptorLost ? "destroyed, logged 1" : "destroyed, logged 0");
        EXPECT_EQ(expected, linesOf(outcome.report));
        expectArraysOnDisk(fileName, written);
    }
}

}  // namespace hdf5_file_close_failure_test
