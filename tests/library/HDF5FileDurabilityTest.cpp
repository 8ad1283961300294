// HDF5File's output stopped at any single write, on filesystems that cannot reserve space or
// whose reservations guarantee nothing, and on a disk with little room. The writer is
// stopPointWriter (a group and 16 images of 64 x 64 floats) in a child process, with the write
// fault shim preloaded; the file it leaves is read whole with HDF5's own interface, as h5dump
// reads it. Stop signals held during a change are also checked in this process.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "TestScratch.h"

#include <armadillo>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace hdf5_file_durability_test {

constexpr int kImages = 16;

// What the file holds that HDF5 cannot read: every object opened, every dataset and attribute
// read whole. Empty when the whole file reads.
std::string unreadableParts(const std::string& fileName) {
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) {
        return "the file does not open";
    }
    struct Walk {
        std::string unreadable;
        static herr_t readAttribute(hid_t object, const char* name, const H5A_info_t*, void* walk) {
            const hid_t attribute = H5Aopen(object, name, H5P_DEFAULT);
            const hid_t type = attribute < 0 ? -1 : H5Aget_type(attribute);
            const hid_t space = attribute < 0 ? -1 : H5Aget_space(attribute);
            const hssize_t points = space < 0 ? -1 : H5Sget_simple_extent_npoints(space);
            bool read = points >= 0 && type >= 0;
            if (read) {
                if (H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) > 0) {
                    std::vector<char*> strings(static_cast<std::size_t>(points) + 1);
                    read = H5Aread(attribute, type, strings.data()) >= 0;
                    if (read) {
                        H5Dvlen_reclaim(type, space, H5P_DEFAULT, strings.data());
                    }
                } else {
                    std::vector<unsigned char> values(static_cast<std::size_t>(points + 1) *
                                                      H5Tget_size(type));
                    read = H5Aread(attribute, type, values.data()) >= 0;
                }
            }
            if (!read) {
                static_cast<Walk*>(walk)->unreadable += std::string(" attribute ") + name;
            }
            for (const hid_t id : {space, type}) {
                if (id >= 0) {
                    H5Idec_ref(id);
                }
            }
            if (attribute >= 0) {
                H5Aclose(attribute);
            }
            return 0;
        }
        static herr_t readObject(hid_t root, const char* name, const H5O_info_t*, void* data) {
            Walk& walk = *static_cast<Walk*>(data);
            const hid_t object = H5Oopen(root, name, H5P_DEFAULT);
            if (object < 0) {
                walk.unreadable += std::string(" object ") + name;
                return 0;
            }
            hsize_t index = 0;
            if (H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_NATIVE, &index, readAttribute, data) <
                0) {
                walk.unreadable += std::string(" attributes of ") + name;
            }
            if (H5Iget_type(object) == H5I_DATASET) {
                const hid_t type = H5Dget_type(object);
                const hid_t space = H5Dget_space(object);
                const hssize_t points = H5Sget_simple_extent_npoints(space);
                std::vector<unsigned char> values(static_cast<std::size_t>(points + 1) *
                                                  H5Tget_size(type));
                if (points < 0 ||
                    H5Dread(object, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
                    walk.unreadable += std::string(" dataset ") + name;
                }
                H5Sclose(space);
                H5Tclose(type);
            }
            H5Oclose(object);
            return 0;
        }
    } walk;
    if (H5Ovisit2(file, H5_INDEX_NAME, H5_ITER_NATIVE, Walk::readObject, &walk, H5O_INFO_BASIC) <
        0) {
        walk.unreadable += " (the groups cannot be walked)";
    }
    H5Fclose(file);
    return walk.unreadable;
}

std::vector<std::string> reportedImages(const std::string& report) {
    std::vector<std::string> images;
    for (const std::string& line : linesOf(report)) {
        if (line.rfind("written ", 0) == 0) {
            images.push_back(line.substr(8));
        }
    }
    return images;
}

// Image k ("/Images/imageKK") holds k + 0.5 in each of its side x side values.
void expectImagesInFile(const std::string& fileName, const std::vector<std::string>& images,
                        int side = 64) {
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0) << fileName;
    for (const std::string& path : images) {
        SCOPED_TRACE(path);
        const float expected = std::stoi(path.substr(std::string("/Images/image").size())) + 0.5f;
        std::vector<float> values(side * side);
        const hid_t dataset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
        EXPECT_GE(dataset, 0);
        if (dataset >= 0) {
            EXPECT_GE(
                H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()),
                0);
            EXPECT_EQ(std::vector<float>(side * side, expected), values);
            H5Dclose(dataset);
        }
    }
    H5Fclose(file);
}

class HDF5FileDurability : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileDurability_") + ".hdf5";
        std::remove(fileName.c_str());
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    // stopPointWriter images, with the shim and the settings given.
    ChildOutcome runWriter(const std::vector<std::string>& settings,
                           rlim_t fileSizeLimit = RLIM_INFINITY) {
        std::remove(fileName.c_str());
        std::vector<std::string> environment = {
            std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
            // The shim comes before the sanitizers' runtime of an instrumented writer.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
        environment.insert(environment.end(), settings.begin(), settings.end());
        return runProgram({KORVAN_STOP_POINT_WRITER, "images", fileName}, environment,
                          fileSizeLimit);
    }

    bool fileExists() const {
        struct stat status;
        return stat(fileName.c_str(), &status) == 0;
    }

    std::string fileName;
};

// ---- A stop at any write ---------------------------------------------------------------------

// What the writer reported written must be in the file: image KK of the images writer with its
// values, image NNNNNN of the chain with the bias and smearing maps of its exposure.
void expectReportedInFile(const std::string& fileName, const std::string& report, int side) {
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0) << fileName;
    for (const std::string& path : reportedImages(report)) {
        SCOPED_TRACE(path);
        const std::string number = path.substr(std::string("/Images/image").size());
        std::vector<std::string> datasets = {path};
        if (number.size() == 6) {
            datasets.push_back("/BiasMaps/biasMap" + number);
            datasets.push_back("/SmearingMaps/smearingMap" + number);
        }
        for (const std::string& name : datasets) {
            EXPECT_GT(H5Lexists(file, name.c_str(), H5P_DEFAULT), 0) << name;
        }
    }
    H5Fclose(file);
    std::vector<std::string> images;
    for (const std::string& path : reportedImages(report)) {
        if (path.size() != std::string("/Images/image000000").size()) {
            images.push_back(path);
        }
    }
    expectImagesInFile(fileName, images, side);
}

struct StopCase {
    const char* writer;  // a mode of stopPointWriter
    const char* signalName;
    int signal;
    int every;                    // stopped at every how manieth write
    bool withoutTmpfile = false;  // the filesystem cannot make a file without a name
    int images = 0;               // images of 1 x 1 for the images writer, or its 16 of 64 x 64
    int firstStop = 1;            // the write stopped at first
    // Sent to the process (kill PID), which has a thread that idles and blocks no signal, instead
    // of to the thread that writes.
    bool toProcess = false;
};

// SIGKILL cannot be held; SIGTERM, SIGINT, SIGHUP and SIGQUIT are held alike while a change is
// made and written out.
const StopCase kStopCases[] = {
    {"images", "SIGKILL", SIGKILL, 1},
    {"chain", "SIGKILL", SIGKILL, 1},
    {"images", "SIGTERM", SIGTERM, 2},
    {"chain", "SIGTERM", SIGTERM, 4},
    {"images", "SIGINT", SIGINT, 5},
    {"images", "SIGHUP", SIGHUP, 7},
    {"images", "SIGQUIT", SIGQUIT, 9},
    {"images", "SIGKILL", SIGKILL, 1, true},
    // Enough names for the group's tree to grow a second level (at about image 141), stopped
    // from just before it on.
    {"images", "SIGKILL", SIGKILL, 1, false, 180, 1100},
    {"images", "SIGTERM", SIGTERM, 3, false, 0, 1, true},
};

TEST_F(HDF5FileDurability, AWriterStoppedAtAnyWriteLeavesAWholeFileWithEverythingWrittenOut) {
    const unsigned int parallel = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (const StopCase& stop : kStopCases) {
        SCOPED_TRACE(std::string(stop.writer) + ", " + stop.signalName +
                     (stop.withoutTmpfile ? ", without O_TMPFILE" : "") +
                     (stop.images > 0 ? ", " + std::to_string(stop.images) + " images" : "") +
                     (stop.toProcess ? ", sent to the process" : ""));
        auto runOf = [&](const std::string& output, std::vector<std::string> settings) {
            std::vector<std::string> arguments = {KORVAN_STOP_POINT_WRITER, stop.writer};
            if (std::string(stop.writer) == "chain") {
                arguments.push_back("../testData/input_DetectorTest.yaml");
            }
            arguments.push_back(output);
            if (std::string(stop.writer) == "chain") {
                arguments.push_back("2");
            }
            if (stop.images > 0) {
                arguments.push_back(std::to_string(stop.images));
            }
            settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
            settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
            settings.push_back("OPENBLAS_NUM_THREADS=1");
            settings.push_back("KORVAN_STOP_MARK=1");
            if (stop.withoutTmpfile) {
                settings.push_back("KORVAN_TMPFILE=unsupported");
            }
            if (stop.toProcess) {
                settings.push_back("KORVAN_STOP_TARGET=process");
                settings.push_back("KORVAN_IDLE_THREAD=1");
            }
            return ProgramRun{arguments, settings};
        };
        const std::string countFile = fileName + ".writes";
        std::remove(fileName.c_str());
        const ChildOutcome whole =
            runPrograms({runOf(fileName, {"KORVAN_COUNT_WRITES=" + countFile})}, 1).front();
        ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0)
            << describeStatus(whole.status) << "\n"
            << whole.report;
        ASSERT_FALSE(reportedImages(whole.report).empty());
        int writes = 0;
        std::ifstream(countFile) >> writes;
        std::remove(countFile.c_str());
        ASSERT_GT(writes, 30);

        std::vector<int> stopPoints;
        std::vector<ProgramRun> runs;
        ASSERT_LT(stop.firstStop, writes);
        for (int n = stop.firstStop; n <= writes; n += stop.every) {
            stopPoints.push_back(n);
            const std::string output = fileName + "." + std::to_string(n) + ".hdf5";
            std::remove(output.c_str());
            runs.push_back(runOf(output, {"KORVAN_STOP_AT_WRITE=" + std::to_string(n),
                                          "KORVAN_STOP_SIGNAL=" + std::to_string(stop.signal)}));
        }
        const std::vector<ChildOutcome> outcomes = runPrograms(runs, parallel);
        int withoutFile = 0;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            SCOPED_TRACE("stopped at write " + std::to_string(stopPoints[k]));
            const std::string output =
                runs[k].arguments[stop.writer == std::string("chain") ? 3 : 2];
            const ChildOutcome& outcome = outcomes[k];
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == stop.signal)
                << describeStatus(outcome.status) << "\n"
                << outcome.report;
            struct stat status;
            const bool exists = stat(output.c_str(), &status) == 0;
            const bool opened = outcome.report.rfind("opened", 0) == 0;
            if (!exists || (stop.withoutTmpfile && !opened && !unreadableParts(output).empty())) {
                // Stopped before the new file was whole: there is none (or, made with its name,
                // one that was not yet written out), and nothing was lost.
                EXPECT_TRUE(reportedImages(outcome.report).empty()) << outcome.report;
                std::remove(output.c_str());
                ++withoutFile;
                continue;
            }
            EXPECT_EQ("", unreadableParts(output));
            const int side = stop.images > 0 ? 1 : 64;
            expectReportedInFile(output, outcome.report, side);
            const int count = stop.images > 0 ? stop.images : kImages;
            const std::string beforeStop =
                outcome.report.substr(0, outcome.report.find("stopped at write "));
            const int reported = static_cast<int>(reportedImages(beforeStop).size());
            if (stop.signal != SIGKILL && stop.writer == std::string("images") && opened &&
                reported < count) {
                // A held stop comes once the change under way is written out: the image after
                // the last one reported before the signal was sent.
                char underWay[32];
                std::snprintf(underWay, sizeof underWay, "/Images/image%02d", reported);
                expectImagesInFile(output, {underWay}, side);
            }
            std::remove(output.c_str());
        }
        // Only the writes of the new file's first write-out come before it is whole.
        EXPECT_LT(withoutFile, 8);
    }
}

// ---- Filesystems that cannot reserve space -----------------------------------------------------

TEST_F(HDF5FileDurability, AFilesystemThatReservesNothingIsWrittenWithoutReservations) {
    for (const char* answer : {"eopnotsupp", "einval", "eintr", "nothing"}) {
        SCOPED_TRACE(answer);
        const ChildOutcome outcome = runWriter({std::string("KORVAN_FALLOCATE=") + answer});
        ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
        EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(outcome.report).size())
            << outcome.report;
        EXPECT_EQ("", unreadableParts(fileName));
        expectImagesInFile(fileName, reportedImages(outcome.report));
    }
}

TEST_F(HDF5FileDurability, AFullDiskWithoutReservationsKeepsEveryImageWrittenBefore) {
    for (const char* answer : {"eopnotsupp", "nothing"}) {
        SCOPED_TRACE(answer);
        const ChildOutcome outcome =
            runWriter({std::string("KORVAN_FALLOCATE=") + answer}, 100 * 1024);
        ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
        const std::vector<std::string> images = reportedImages(outcome.report);
        EXPECT_GE(images.size(), 4u) << outcome.report;
        EXPECT_LT(images.size(), static_cast<std::size_t>(kImages)) << outcome.report;
        EXPECT_NE(std::string::npos, outcome.report.find(": cannot write array /Images/image"))
            << outcome.report;
        EXPECT_EQ("", unreadableParts(fileName));
        expectImagesInFile(fileName, images);
    }
}

// ---- Little room on disk -----------------------------------------------------------------------

TEST_F(HDF5FileDurability, ADiskWithLittleRoomTakesAsManyImagesAsFit) {
    // 100 KiB take five images of 16 KiB and their records; each image is refused as a whole.
    const ChildOutcome outcome = runWriter({}, 100 * 1024);
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describeStatus(outcome.status) << "\n"
        << outcome.report;
    const std::vector<std::string> images = reportedImages(outcome.report);
    EXPECT_GE(images.size(), 5u) << outcome.report;
    EXPECT_LT(images.size(), static_cast<std::size_t>(kImages)) << outcome.report;
    const char refusal[] = ": HDF5File::writeArray(): cannot reserve ";
    EXPECT_NE(std::string::npos, outcome.report.find(refusal)) << outcome.report;
    EXPECT_EQ("", unreadableParts(fileName));
    expectImagesInFile(fileName, images);
}

TEST_F(HDF5FileDurability, AReservationRefusedForLackOfSpaceRefusesEachChangeThatNeedsIt) {
    // The first reservation (the new file's, with room ahead for a few images) is granted, every
    // later one refused: the images that need one are refused whole, the others kept.
    const struct {
        const char* answer;
        std::string reason;
    } cases[] = {{"enospc", std::strerror(ENOSPC)}, {"edquot", std::strerror(EDQUOT)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const ChildOutcome outcome = runWriter({std::string("KORVAN_FALLOCATE=") + c.answer});
        ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
        const std::vector<std::string> images = reportedImages(outcome.report);
        EXPECT_GE(images.size(), 1u) << outcome.report;
        std::size_t refused = 0;
        for (const std::string& line : linesOf(outcome.report)) {
            if (line.rfind("refused /Images/image", 0) == 0) {
                ++refused;
                EXPECT_NE(std::string::npos, line.find(": HDF5File::writeArray(): cannot reserve "))
                    << line;
                EXPECT_NE(std::string::npos, line.find(c.reason)) << line;
            }
        }
        EXPECT_EQ(static_cast<std::size_t>(kImages), images.size() + refused) << outcome.report;
        EXPECT_GT(refused, 0u) << outcome.report;
        EXPECT_EQ("", unreadableParts(fileName));
        expectImagesInFile(fileName, images);
    }
}

TEST_F(HDF5FileDurability, ANewFileNeedsOnlyItsOwnRecordsAndARefusedOneLeavesNoFile) {
    struct Room {
        rlim_t bytes;
        bool opens;
        bool withoutTmpfile;  // the new file is made with its name
    };
    for (const Room room : {Room{4096, true, false}, Room{1024, false, false},
                            Room{4096, true, true}, Room{1024, false, true}}) {
        SCOPED_TRACE(std::to_string(room.bytes) +
                     (room.withoutTmpfile ? ", without O_TMPFILE" : ""));
        std::vector<std::string> settings;
        if (room.withoutTmpfile) {
            settings.push_back("KORVAN_TMPFILE=unsupported");
        }
        const ChildOutcome outcome = runWriter(settings, room.bytes);
        const std::vector<std::string> lines = linesOf(outcome.report);
        ASSERT_FALSE(lines.empty()) << describeStatus(outcome.status);
        if (room.opens) {
            EXPECT_EQ("opened", lines.front());
            EXPECT_EQ("", unreadableParts(fileName));
        } else {
            EXPECT_EQ(0u, lines.front().rfind("refused open: ", 0)) << lines.front();
            EXPECT_FALSE(fileExists());
        }
    }
}

// ---- Stop signals held during a change ---------------------------------------------------------

volatile std::sig_atomic_t stopsSeen = 0;

void countStop(int) { stopsSeen = stopsSeen + 1; }

TEST_F(HDF5FileDurability, AStopAskedForDuringAChangeComesAfterItIsWrittenOut) {
    const struct {
        const char* name;
        int signal;
    } stops[] = {
        {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        std::remove(fileName.c_str());
        struct sigaction handler {};
        handler.sa_handler = countStop;
        sigemptyset(&handler.sa_mask);
        struct sigaction previous {};
        ASSERT_EQ(0, sigaction(stop.signal, &handler, &previous));
        stopsSeen = 0;
        {
            HDF5File file(fileName, false);
            arma::Mat<float> image(4, 3, arma::fill::value(2.5f));
            HDF5File::Batch batch(file, "the test's image");
            file.createGroup("/Images");
            raise(stop.signal);
            file.writeArray("/Images", "image00", image);
            EXPECT_EQ(0, stopsSeen);
            batch.writeOut();
            EXPECT_EQ(1, stopsSeen);
        }
        sigaction(stop.signal, &previous, nullptr);
        EXPECT_EQ("", unreadableParts(fileName));
        const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        EXPECT_GT(H5Lexists(file, "/Images/image00", H5P_DEFAULT), 0);
        H5Fclose(file);
    }
}

TEST_F(HDF5FileDurability, AChangeRestoresTheCallersSignalMaskExactly) {
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR2);  // the caller's own
    sigaddset(&before, SIGHUP);   // already held by the caller: stays held
    sigset_t saved;
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &before, &saved));
    {
        HDF5File file(fileName, false);
        file.createGroup("/G");
        double value = 1.0;
        file.writeArray("/G", "d", &value, 1);
    }
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, &saved, &after);
    for (int signal = 1; signal < NSIG; ++signal) {
        SCOPED_TRACE(signal);
        EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal));
    }
}

}  // namespace hdf5_file_durability_test
