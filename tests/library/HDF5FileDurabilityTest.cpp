// HDF5File's output stopped at any single write, killed after its writes, on filesystems that
// cannot reserve space or whose reservations guarantee nothing, on a full disk and on one with
// little room, with the space reserved ahead given back, and with a close that fails. The writer
// is stopPointWriter (a group and 16 images of 64 x 64 floats) in a child process, with the write
// fault shim preloaded, or HDF5File itself in a forked child under a file-size limit; the file
// it leaves is read whole with HDF5's own interface, as h5dump reads it. Stop signals held during
// a change are also checked in this process.
#include "ChildProcess.h"
#include "Detector.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "HDF5FileSupport.h"
#include "HDF5FileWalk.h"
#include "LogCapture.h"
#include "SimulationChain.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hdf5_file_durability_test {

constexpr int kImages = 16;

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
    // from just before it on; the stops in four shares (every fourth write from 1100, 1101, ...),
    // so that ctest runs them side by side.
    {"images", "SIGKILL", SIGKILL, 4, false, 180, 1100},
    {"images", "SIGKILL", SIGKILL, 4, false, 180, 1101},
    {"images", "SIGKILL", SIGKILL, 4, false, 180, 1102},
    {"images", "SIGKILL", SIGKILL, 4, false, 180, 1103},
    {"images", "SIGTERM", SIGTERM, 3, false, 0, 1, true},
};

// One case of the table per test, so that ctest runs them side by side.
class HDF5FileStopPoint : public HDF5FileDurability,
                          public testing::WithParamInterface<StopCase> {};

TEST_P(HDF5FileStopPoint, AWriterStoppedAtAnyWriteLeavesAWholeFileWithEverythingWrittenOut) {
    const StopCase& stop = GetParam();
    const unsigned int parallel = sweepParallelism();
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

std::string stopCaseName(const testing::TestParamInfo<StopCase>& info) {
    const StopCase& stop = info.param;
    return std::string(stop.writer) + "_" + stop.signalName +
           (stop.withoutTmpfile ? "_withoutTmpfile" : "") +
           (stop.images > 0 ? "_" + std::to_string(stop.images) + "images" : "") +
           (stop.firstStop > 1 ? "_fromWrite" + std::to_string(stop.firstStop) : "") +
           (stop.toProcess ? "_toTheProcess" : "");
}

INSTANTIATE_TEST_SUITE_P(EverySignal, HDF5FileStopPoint, testing::ValuesIn(kStopCases),
                         stopCaseName);

// ---- A process killed after its writes ---------------------------------------------------------

TEST_F(HDF5FileDurability, AProcessKilledAfterItsWritesLeavesThemAllReadable) {
    const arma::Mat<float> matrix = {{1, 2, 3}, {4, 5, 6}};
    const int ints[] = {-7, 8};
    const unsigned int unsigneds[] = {9u, 4294967295u};
    const float floats[] = {0.5f, -1.5f};
    const double doubles[] = {0.1, 1e300};
    const ChildOutcome outcome = runInChild([&](ChildReport&) {
        HDF5File file(fileName, false);
        file.createGroup("/G");
        int intValues[] = {ints[0], ints[1]};
        unsigned int unsignedValues[] = {unsigneds[0], unsigneds[1]};
        float floatValues[] = {floats[0], floats[1]};
        double doubleValues[] = {doubles[0], doubles[1]};
        arma::Mat<float> matrixValue = matrix;
        file.writeArray("/G", "ints", intValues, 2);
        file.writeArray("/G", "unsigneds", unsignedValues, 2);
        file.writeArray("/G", "floats", floatValues, 2);
        file.writeArray("/G", "doubles", doubleValues, 2);
        file.writeArray("/G", "matrix", matrixValue);
        file.writeAttribute("/G", "text", std::string("kept"));
        file.writeAttribute("/G", "int", 3);
        file.writeAttribute("/G", "long", 9000000000L);
        file.writeAttribute("/G", "bool", true);
        file.writeAttribute("/G", "double", 2.5);
        file.createGroup("/Empty");
        killNow();
    });
    ASSERT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL)
        << "the writing child " << describeStatus(outcome.status) << "\n"
        << outcome.report;

    try {
        H5::H5File raw(fileName, H5F_ACC_RDONLY);
        auto readPair = [&](const char* name, const H5::PredType& type, void* values) {
            raw.openDataSet(std::string("/G/") + name).read(values, type);
        };
        int intsBack[2];
        unsigned int unsignedsBack[2];
        float floatsBack[2];
        double doublesBack[2];
        float matrixBack[6];
        readPair("ints", H5::PredType::NATIVE_INT, intsBack);
        readPair("unsigneds", H5::PredType::NATIVE_UINT, unsignedsBack);
        readPair("floats", H5::PredType::NATIVE_FLOAT, floatsBack);
        readPair("doubles", H5::PredType::NATIVE_DOUBLE, doublesBack);
        readPair("matrix", H5::PredType::NATIVE_FLOAT, matrixBack);
        EXPECT_EQ(std::vector<int>(ints, ints + 2), std::vector<int>(intsBack, intsBack + 2));
        EXPECT_EQ(std::vector<unsigned int>(unsigneds, unsigneds + 2),
                  std::vector<unsigned int>(unsignedsBack, unsignedsBack + 2));
        EXPECT_EQ(std::vector<float>(floats, floats + 2),
                  std::vector<float>(floatsBack, floatsBack + 2));
        EXPECT_EQ(std::vector<double>(doubles, doubles + 2),
                  std::vector<double>(doublesBack, doublesBack + 2));
        EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}),
                  std::vector<float>(matrixBack, matrixBack + 6));

        H5::Group group = raw.openGroup("/G");
        std::string text;
        H5::Attribute textAttribute = group.openAttribute("text");
        textAttribute.read(textAttribute.getStrType(), text);
        EXPECT_EQ("kept", text);
        int intBack = 0;
        long longBack = 0;
        int boolBack = 0;
        double doubleBack = 0.0;
        group.openAttribute("int").read(H5::PredType::NATIVE_INT, &intBack);
        group.openAttribute("long").read(H5::PredType::NATIVE_LONG, &longBack);
        group.openAttribute("bool").read(H5::PredType::NATIVE_INT, &boolBack);
        group.openAttribute("double").read(H5::PredType::NATIVE_DOUBLE, &doubleBack);
        EXPECT_EQ(3, intBack);
        EXPECT_EQ(9000000000L, longBack);
        EXPECT_EQ(1, boolBack);
        EXPECT_EQ(2.5, doubleBack);
        raw.openGroup("/Empty");
    } catch (const H5::Exception& exception) {
        ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
    }
}

// The values of a matrix in column order, exactly, as text.
std::string exactText(const arma::Mat<float>& matrix) {
    std::string text = std::to_string(matrix.n_rows) + "x" + std::to_string(matrix.n_cols);
    char number[64];
    for (const float value : matrix) {
        std::snprintf(number, sizeof number, " %a", static_cast<double>(value));
        text += number;
    }
    return text;
}

TEST_F(HDF5FileDurability, AnExposureKilledAfterItsReadOutLeavesTheFlatFieldAndTheImages) {
    ScratchFiles scratch;
    const std::string catalogue = writeFarStarCatalogue(scratch.add(fileName + "_stars.txt"));
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        OwningChain<SimulationChain<Detector>> chain(
            detectorBehaviourConfiguration(
                catalogue, {{"CCD/IncludeFlatfield", "yes"}, {"CCD/IncludeVignetting", "yes"}}),
            fileName);
        chain.detector.takeExposure(0.0, 1.0);
        report += exactText(chain.detector.getSubfield()) + "\n";
        killNow();
    });
    ASSERT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL)
        << "the exposing child " << describeStatus(outcome.status) << "\n"
        << outcome.report;

    try {
        H5::H5File raw(fileName, H5F_ACC_RDONLY);
        EXPECT_EQ(outcome.report, exactText(readMatrix(raw, "/Images/image000000")) + "\n");
        const struct {
            const char* path;
            arma::uword rows;
            arma::uword columns;
        } maps[] = {{"/Flatfield/IRNU", 40, 40},
                    {"/Flatfield/PRNU", 10, 10},
                    {"/Vignetting/vignettingMap", 10, 10},
                    {"/SmearingMaps/smearingMap000000", 3, 10},
                    {"/BiasMaps/biasMap000000", 2, 10}};
        for (const auto& map : maps) {
            SCOPED_TRACE(map.path);
            const arma::Mat<float> stored = readMatrix(raw, map.path);
            EXPECT_EQ(map.rows, stored.n_rows);
            EXPECT_EQ(map.columns, stored.n_cols);
        }
    } catch (const H5::Exception& exception) {
        ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
    }
}

// ---- Files that exist before the run -----------------------------------------------------------

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

std::string contentOf(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names a group lists, each with the object it points to, in the order of its tree.
std::vector<std::pair<std::string, haddr_t>> linksOf(const std::string& fileName,
                                                     const std::string& group) {
    std::vector<std::pair<std::string, haddr_t>> links;
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) {
        return links;
    }
    const hid_t opened = H5Gopen2(file, group.c_str(), H5P_DEFAULT);
    if (opened >= 0) {
        H5Literate(
            opened, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
            [](hid_t, const char* name, const H5L_info_t* info, void* data) -> herr_t {
                static_cast<std::vector<std::pair<std::string, haddr_t>>*>(data)->emplace_back(
                    name, info->type == H5L_TYPE_HARD ? info->u.address : HADDR_UNDEF);
                return 0;
            },
            &links);
        H5Gclose(opened);
    }
    H5Fclose(file);
    return links;
}

// The names a group lists more than once; each must point to one object.
std::vector<std::string> namesListedTwice(const std::string& fileName, const std::string& group) {
    std::map<std::string, haddr_t> seen;
    std::vector<std::string> twice;
    for (const auto& [name, address] : linksOf(fileName, group)) {
        const auto [it, first] = seen.emplace(name, address);
        if (!first) {
            twice.push_back(name);
            EXPECT_EQ(it->second, address) << name << " points to two objects";
        }
    }
    return twice;
}

std::vector<std::string> imagesOf(int first, int count) {
    std::vector<std::string> images;
    for (int k = first; k < first + count; ++k) {
        images.push_back("/Images/image" + std::string(k < 10 ? "0" : "") + std::to_string(k));
    }
    return images;
}

// stopPointWriter images adding images to a copy of an existing file.
class ExistingFileDurability : public HDF5FileDurability {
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

// ---- A write that fails once --------------------------------------------------------------------

// The errors a write may fail with, and the writes that fail in two shares (the odd ones, the
// even ones), one pair per test, so that ctest runs them side by side.
class HDF5FileFailedWrite : public HDF5FileDurability,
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

constexpr rlim_t kFileSizeLimitBytes = 256 * 1024;
constexpr int kMostWrites = 2000;  // far beyond what the file-size limit lets through
constexpr int kArrayLength = 1000;

std::vector<double> arrayNumbered(int k) { return std::vector<double>(kArrayLength, k + 0.25); }

// The names "written <k>" of the report, in order.
std::vector<int> writtenNumbers(const std::string& report) {
    std::vector<int> numbers;
    for (const std::string& name : reportedImages(report)) {
        numbers.push_back(std::stoi(name));
    }
    return numbers;
}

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

// One kind of write, repeated with a new name until the disk is full.
struct FullDiskCase {
    const char* name;
    const char* operation;
    std::function<void(HDF5File&, int)> write;
    std::function<void(H5::H5File&, int)> expectOnDisk;
};

std::string textNumbered(int k) { return std::string(1000, static_cast<char>('a' + k % 26)); }

arma::Mat<float> matrixNumbered(int k) {
    return arma::Mat<float>(30, 40, arma::fill::value(static_cast<float>(k) + 0.5f));
}

const FullDiskCase kFullDiskCases[] = {
    {"arrays", "writeArray",
     [](HDF5File& file, int k) {
         std::vector<double> values = arrayNumbered(k);
         file.writeArray("/G", "d" + std::to_string(k), values.data(), kArrayLength);
     },
     [](H5::H5File& raw, int k) {
         std::vector<double> values(kArrayLength);
         raw.openDataSet("/G/d" + std::to_string(k))
             .read(values.data(), H5::PredType::NATIVE_DOUBLE);
         EXPECT_EQ(arrayNumbered(k), values);
     }},
    {"matrices", "writeArray",
     [](HDF5File& file, int k) {
         arma::Mat<float> matrix = matrixNumbered(k);
         file.writeArray("/G", "m" + std::to_string(k), matrix);
     },
     [](H5::H5File& raw, int k) {
         std::vector<float> values(30 * 40);
         raw.openDataSet("/G/m" + std::to_string(k))
             .read(values.data(), H5::PredType::NATIVE_FLOAT);
         EXPECT_EQ(std::vector<float>(30 * 40, static_cast<float>(k) + 0.5f), values);
     }},
    {"attributes", "writeAttribute",
     [](HDF5File& file, int k) {
         file.writeAttribute("/G", "s" + std::to_string(k), textNumbered(k));
     },
     [](H5::H5File& raw, int k) {
         H5::Attribute attribute = raw.openGroup("/G").openAttribute("s" + std::to_string(k));
         std::string text;
         attribute.read(attribute.getStrType(), text);
         EXPECT_EQ(textNumbered(k), text);
     }},
    {"groups", "createGroup",
     [](HDF5File& file, int k) { file.createGroup("/G/g" + std::to_string(k)); },
     [](H5::H5File& raw, int k) { raw.openGroup("/G/g" + std::to_string(k)); }},
};

TEST_F(HDF5FileDurability, WritesOnAFullDiskAreRefusedAndEveryEarlierOneStaysReadable) {
    for (const FullDiskCase& c : kFullDiskCases) {
        SCOPED_TRACE(c.name);
        std::remove(fileName.c_str());
        // The child is killed as soon as a write fails, with the file open.
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            limitFileSize(kFileSizeLimitBytes);
            HDF5File file(fileName, false);
            file.createGroup("/G");
            for (int k = 0; k < kMostWrites; ++k) {
                try {
                    c.write(file, k);
                    report += "written " + std::to_string(k) + "\n";
                } catch (const H5FileException& exception) {
                    report += std::string("H5FileException: ") + exception.what() + "\n";
                    killNow();
                } catch (const H5::Exception& exception) {
                    report += "HDF5 exception: " + exception.getDetailMsg() + "\n";
                    killNow();
                }
            }
            report += "no write failed\n";
            killNow();
        });

        if (!WIFSIGNALED(outcome.status) || WTERMSIG(outcome.status) != SIGKILL) {
            ADD_FAILURE() << "the writing child " << describeStatus(outcome.status) << "\n"
                          << outcome.report;
            continue;
        }
        const std::vector<int> written = writtenNumbers(outcome.report);
        const std::vector<std::string> lines = linesOf(outcome.report);
        EXPECT_EQ(written.size() + 1, lines.size()) << outcome.report;
        EXPECT_FALSE(written.empty());
        const std::string& failure = lines.back();
        const std::string prefix =
            std::string("H5FileException: HDF5File::") + c.operation + "(): cannot reserve ";
        const std::string suffix = " in HDF5 file " + fileName + ": File too large";
        EXPECT_EQ(0u, failure.rfind(prefix, 0)) << failure;
        EXPECT_TRUE(failure.size() > suffix.size() &&
                    failure.compare(failure.size() - suffix.size(), suffix.size(), suffix) == 0)
            << failure;

        try {
            H5::H5File raw(fileName, H5F_ACC_RDONLY);
            for (int k : written) {
                SCOPED_TRACE(k);
                c.expectOnDisk(raw, k);
            }
        } catch (const H5::Exception& exception) {
            ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
        }
    }
}

TEST_F(HDF5FileDurability, ARefusedReservationCountsTheBytesMissingPastTheFilesEnd) {
    // One array larger than the file may grow: its data would end at its address plus its
    // length, so that is what is missing past the end of the file before the write. A twin file
    // without the limit, made by the same calls, tells the address.
    constexpr int kElements = 2 * kFileSizeLimitBytes / sizeof(double);
    const std::vector<double> values(kElements, 0.25);
    auto sizeOnDisk = [](const std::string& name) {
        struct stat status {};
        return stat(name.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    };
    const std::string twinName = fileName + ".twin.hdf5";
    std::remove(twinName.c_str());
    {
        HDF5File twin(twinName, false);
        twin.createGroup("/G");
        std::vector<double> data = values;
        twin.writeArray("/G", "d", data.data(), kElements);
    }
    std::uint64_t dataEnd = 0;
    {
        H5::H5File raw(twinName, H5F_ACC_RDONLY);
        dataEnd = raw.openDataSet("/G/d").getOffset() + kElements * sizeof(double);
    }
    std::remove(twinName.c_str());

    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        limitFileSize(kFileSizeLimitBytes);
        HDF5File file(fileName, false);
        file.createGroup("/G");
        report += std::to_string(sizeOnDisk(fileName)) + "\n";
        std::vector<double> data = values;
        report += outcomeOf([&] {
            file.writeArray("/G", "d", data.data(), kElements);
            return std::string("written");
        });
        report += "\n";
        killNow();
    });
    const std::vector<std::string> lines = linesOf(outcome.report);
    ASSERT_EQ(2u, lines.size()) << outcome.report;
    const std::uint64_t endOfFile = std::stoull(lines[0]);
    ASSERT_GT(dataEnd, endOfFile);
    EXPECT_EQ("H5FileException: HDF5File::writeArray(): cannot reserve " +
                  std::to_string(dataEnd - endOfFile) + " bytes for array /G/d in HDF5 file " +
                  fileName + ": File too large",
              lines[1]);
}

// ---- Space reserved ahead, given back ----------------------------------------------------------

TEST_F(HDF5FileDurability, SpaceReservedForAChangeThatTheLibraryRefusesIsGivenBack) {
    HDF5File file(fileName, false);
    file.createGroup("/G");
    struct stat before;
    ASSERT_EQ(0, stat(fileName.c_str(), &before));
    double value = 1.0;
    arma::Mat<float> matrix(100, 100, arma::fill::ones);
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"existing group", [&] { file.createGroup("/G"); }},
        {"array in a missing group", [&] { file.writeArray("/Missing", "d", &value, 1); }},
        {"matrix in a missing group", [&] { file.writeArray("/Missing", "m", matrix); }},
    };
    for (const auto& change : refused) {
        SCOPED_TRACE(change.first);
        EXPECT_THROW(change.second(), H5::Exception);
        struct stat after;
        ASSERT_EQ(0, stat(fileName.c_str(), &after));
        EXPECT_EQ(before.st_size, after.st_size);
    }
}

TEST_F(HDF5FileDurability, AClosedFileGivesBackTheSpaceReservedAhead) {
    // Space is reserved 64 KiB ahead of what the library asks for; a file of one small array
    // takes a few kilobytes once closed.
    constexpr off_t kReservedAhead = 64 * 1024;
    HDF5File file(fileName, false);
    file.createGroup("/G");
    int value = 3;
    file.writeArray("/G", "small", &value, 1);
    file.close();
    struct stat status;
    ASSERT_EQ(0, stat(fileName.c_str(), &status));
    EXPECT_LT(status.st_size, kReservedAhead);
}

// ---- A write that fails once --------------------------------------------------------------------

// The writer's last writes fail one at a time with EIO, the very last one in its close at exit:
// an image whose write-out fails is refused, a close that fails is logged, and the writer ends
// by returning from main, through the library's clean-up at exit, with every image it reported.
TEST_F(HDF5FileDurability, AWriterWhoseLastWritesFailExitsNormallyWithWhatItReported) {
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

// ---- A close that fails ------------------------------------------------------------------------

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

TEST_F(HDF5FileDurability, CloseReportsAFailureOnceAndLeavesTheObjectClosed) {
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

// ---- A filesystem that cannot make a file without a name ---------------------------------------

// The hidden names ".<base>.XXXXXX" beside `path` that a new file has until it is whole.
std::vector<std::string> temporariesOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string prefix = "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    while (dirent* entry = listing ? readdir(listing) : nullptr) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0) {
            names.push_back(directory + "/" + name);
        }
    }
    if (listing) {
        closedir(listing);
    }
    return names;
}

void removeTemporariesOf(const std::string& path) {
    for (const std::string& name : temporariesOf(path)) {
        std::remove(name.c_str());
    }
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Where O_TMPFILE is refused, as on NFS: a stop before the new file is whole leaves nothing under
// its name (only its hidden temporary name), so that the next run with that name makes it anew;
// a normal run leaves no temporary name. In the working directory (a bare name), in a directory
// named with the file, and on another filesystem (tmpfs), where the temporary name must be.
TEST_F(HDF5FileDurability, WithoutTmpfileNothingHasTheNewFilesNameUntilItIsWhole) {
    const std::string base = testScratchName("hdf5FileDurability_");
    const std::string directory = base + "_directory";
    ASSERT_EQ(0, mkdir(directory.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno);
    struct stat shm;
    const bool withShm =
        stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0;
    std::vector<std::string> paths = {base + "_bare.hdf5", directory + "/new.hdf5"};
    if (withShm) {
        // Named after this process too: /dev/shm is shared by every copy of the tree.
        paths.push_back("/dev/shm/" + base + "_" + std::to_string(getpid()) + ".hdf5");
    }
    const std::vector<std::string> withoutTmpfile = {
        std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
        "ASAN_OPTIONS=verify_asan_link_order=0", "KORVAN_TMPFILE=unsupported"};
    auto run = [&](const std::string& path, std::vector<std::string> settings,
                   rlim_t fileSizeLimit = RLIM_INFINITY) {
        settings.insert(settings.end(), withoutTmpfile.begin(), withoutTmpfile.end());
        return runProgram({KORVAN_STOP_POINT_WRITER, "images", path}, settings, fileSizeLimit);
    };
    const mode_t mask = currentUmask();
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::remove(path.c_str());
        removeTemporariesOf(path);
        int stopsBeforeWhole = 0;
        for (int n = 1; n <= 20; ++n) {
            SCOPED_TRACE("stopped at write " + std::to_string(n));
            const ChildOutcome stopped = run(path, {"KORVAN_STOP_AT_WRITE=" + std::to_string(n)});
            EXPECT_TRUE(WIFSIGNALED(stopped.status) && WTERMSIG(stopped.status) == SIGKILL)
                << describeStatus(stopped.status);
            struct stat status;
            if (stat(path.c_str(), &status) == 0) {
                // Named at its first write-out: whole from then on (the stops beyond are those
                // of the test above).
                EXPECT_EQ("", unreadableParts(path)) << status.st_size << " bytes under the name";
                std::remove(path.c_str());
                break;
            }
            EXPECT_TRUE(reportedImages(stopped.report).empty()) << stopped.report;
            ++stopsBeforeWhole;
            EXPECT_LE(temporariesOf(path).size(), 1u);
            // The next run with that name makes the file whole, and leaves the hidden name of
            // the stopped run, but none of its own.
            const std::size_t leftBefore = temporariesOf(path).size();
            const ChildOutcome next = run(path, {});
            ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0)
                << describeStatus(next.status) << "\n"
                << next.report;
            EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(next.report).size())
                << next.report;
            EXPECT_EQ("", unreadableParts(path));
            expectImagesInFile(path, reportedImages(next.report));
            EXPECT_EQ(leftBefore, temporariesOf(path).size());
            ASSERT_EQ(0, stat(path.c_str(), &status));
            EXPECT_EQ(0666 & ~mask, status.st_mode & 0777);
            std::remove(path.c_str());
            removeTemporariesOf(path);
        }
        EXPECT_GT(stopsBeforeWhole, 0);
        EXPECT_LT(stopsBeforeWhole, 20);

        // A new file that the disk has no room for is dropped: nothing is left, hidden or not.
        const ChildOutcome refused = run(path, {}, 1024);
        EXPECT_EQ(0u, refused.report.rfind("refused open: ", 0)) << refused.report;
        struct stat status;
        EXPECT_NE(0, stat(path.c_str(), &status));
        EXPECT_TRUE(temporariesOf(path).empty());
        std::remove(path.c_str());
        removeTemporariesOf(path);
    }
    rmdir(directory.c_str());
}

// A file that takes the output's name while the new file is being made (another run, a user) is
// never replaced: the new file is refused and leaves nothing, the other file stays as it was.
// The writer is stopped (SIGSTOP) at its first write, the other file made, the writer let go.
TEST_F(HDF5FileDurability, ANewFileNeverReplacesAFileThatTookItsNameMeanwhile) {
    for (const bool withoutTmpfile : {false, true}) {
        SCOPED_TRACE(withoutTmpfile ? "without O_TMPFILE" : "with O_TMPFILE");
        std::remove(fileName.c_str());
        removeTemporariesOf(fileName);
        ProgramRun run{{KORVAN_STOP_POINT_WRITER, "images", fileName},
                       {std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
                        "ASAN_OPTIONS=verify_asan_link_order=0", "KORVAN_STOP_AT_WRITE=1",
                        "KORVAN_STOP_SIGNAL=" + std::to_string(SIGSTOP)}};
        if (withoutTmpfile) {
            run.settings.push_back("KORVAN_TMPFILE=unsupported");
        }
        std::FILE* output = std::tmpfile();
        ASSERT_NE(nullptr, output);
        const pid_t writer = startProgram(run, fileno(output));
        ASSERT_GT(writer, 0);
        int status = 0;
        ASSERT_EQ(writer, waitpid(writer, &status, WUNTRACED));
        ASSERT_TRUE(WIFSTOPPED(status)) << describeStatus(status);
        struct stat before;
        EXPECT_NE(0, stat(fileName.c_str(), &before)) << "the name is taken before it is whole";
        const std::string otherContent = "another run's output\n";
        {
            std::ofstream other(fileName, std::ios::binary);
            other << otherContent;
        }
        kill(writer, SIGCONT);
        ASSERT_EQ(writer, waitpid(writer, &status, 0));
        std::rewind(output);
        std::string report;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) {
            report.append(buffer, n);
        }
        std::fclose(output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describeStatus(status);
        EXPECT_EQ(0u, report.rfind("refused open: ", 0)) << report;
        EXPECT_NE(std::string::npos, report.find(std::strerror(EEXIST))) << report;
        std::ifstream other(fileName, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(other)),
                                  std::istreambuf_iterator<char>());
        EXPECT_EQ(otherContent, content);
        EXPECT_TRUE(temporariesOf(fileName).empty());
    }
}

// A user without privileges makes new files: with O_TMPFILE (linked through /proc, which needs
// no capability) and without, with the mode open() gives under the caller's umask. Needs root,
// to drop it in a child.
TEST_F(HDF5FileDurability, AUserWithoutPrivilegesMakesNewFilesWithTheUmasksMode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "drops root's privileges in a child: every other test runs without them";
    }
    constexpr uid_t kNobody = 65534;
    char directoryTemplate[] = "/tmp/hdf5FileDurability_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directoryTemplate));
    const std::string directory = directoryTemplate;
    ASSERT_EQ(0, chmod(directory.c_str(), 0777));
    for (const bool withoutTmpfile : {false, true}) {
        SCOPED_TRACE(withoutTmpfile ? "without O_TMPFILE" : "with O_TMPFILE");
        const std::string path = directory + "/new.hdf5";
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                report += "cannot drop privileges\n";
                return;
            }
            if (access(KORVAN_STOP_POINT_WRITER, X_OK) != 0) {
                report += "cannot run the writer\n";
                return;
            }
            umask(027);
            std::vector<std::string> settings = {
                std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
            if (withoutTmpfile) {
                settings.push_back("KORVAN_TMPFILE=unsupported");
            }
            const ChildOutcome writer =
                runProgram({KORVAN_STOP_POINT_WRITER, "images", path}, settings);
            report += describeStatus(writer.status) + "\n" + writer.report;
        });
        if (outcome.report.rfind("cannot run the writer", 0) == 0) {
            GTEST_SKIP() << "the writer cannot be run without privileges from here";
        }
        const std::vector<std::string> lines = linesOf(outcome.report);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("exited with 0", lines.front()) << outcome.report;
        EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(outcome.report).size())
            << outcome.report;
        struct stat status;
        ASSERT_EQ(0, stat(path.c_str(), &status));
        EXPECT_EQ(kNobody, status.st_uid);
        EXPECT_EQ(static_cast<mode_t>(0640), status.st_mode & 0777);
        EXPECT_EQ("", unreadableParts(path));
        EXPECT_TRUE(temporariesOf(path).empty());
        std::remove(path.c_str());
        removeTemporariesOf(path);
    }
    rmdir(directory.c_str());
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

// ---- A write-out that fails is undone ----------------------------------------------------------

// Each write of a run of 8 images fails in turn, once, with nothing written or with half of its
// bytes written: the image it belongs to is refused, and the file is then byte for byte what it
// was before that image, up to the end its superblock recorded, and cut back to that end (the
// writer compares). Writes of the same record twice in one write-out (a heap's prefix first
// without its free list) are undone last first.
TEST_F(HDF5FileDurability, AFailedWriteOutLeavesTheFileByteForByteAsItsLastWriteOut) {
    const auto undone = [&](const std::string& output, std::vector<std::string> settings) {
        settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return ProgramRun{{KORVAN_STOP_POINT_WRITER, "undone", output, "8"}, settings};
    };
    const std::string countFile = fileName + ".writes";
    const ChildOutcome whole =
        runPrograms({undone(fileName, {"KORVAN_COUNT_WRITES=" + countFile})}, 1).front();
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.report;
    int writes = 0;
    std::ifstream(countFile) >> writes;
    std::remove(countFile.c_str());
    ASSERT_GT(writes, 40);
    for (const bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "the failing write writes half of its bytes" : "it writes nothing");
        std::vector<ProgramRun> runs;
        for (int n = 1; n <= writes; ++n) {
            const std::string output = fileName + "." + std::to_string(n) + ".hdf5";
            std::remove(output.c_str());
            std::vector<std::string> settings = {"KORVAN_FAIL_AT_WRITE=" + std::to_string(n)};
            if (torn) {
                settings.push_back("KORVAN_FAIL_TORN=1");
            }
            runs.push_back(undone(output, settings));
        }
        const unsigned int parallel = sweepParallelism();
        const std::vector<ChildOutcome> outcomes = runPrograms(runs, parallel);
        int refusedImages = 0;
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " fails");
            const ChildOutcome& outcome = outcomes[n - 1];
            const std::vector<std::string> lines = linesOf(outcome.report);
            ASSERT_FALSE(lines.empty()) << describeStatus(outcome.status);
            EXPECT_TRUE(WIFEXITED(outcome.status)) << describeStatus(outcome.status);
            for (std::size_t k = 0; k < lines.size(); ++k) {
                if (lines[k].rfind("refused /Images/", 0) == 0) {
                    ++refusedImages;
                    ASSERT_LT(k + 1, lines.size()) << outcome.report;
                    EXPECT_EQ("as before", lines[k + 1]) << lines[k];
                }
            }
            std::remove(runs[n - 1].arguments[2].c_str());
        }
        // Every write but those of the new file's first write-outs (16: the root group's heap,
        // which gains "Images" in place, goes by its interim prefix and free block) and the
        // close's superblock belongs to an image.
        constexpr int kWritesOfNoImage = 17;
        EXPECT_GE(refusedImages, writes - kWritesOfNoImage);
    }
}

// ---- New files under every way of naming them --------------------------------------------------

// Runs stopPointWriter images on `path` with the shim and the settings, from `directory`, as
// root or as nobody; "<status>\n<its report>".
std::string imagesRunIn(const std::string& directory, const std::string& path, bool asNobody,
                        std::vector<std::string> settings) {
    constexpr uid_t kNobody = 65534;
    settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
    settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return runInChild([&](ChildReport& report) {
               if (chdir(directory.c_str()) != 0) {
                   report += "cannot enter " + directory + "\n";
                   return;
               }
               if (asNobody &&
                   (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                   report += "cannot drop privileges\n";
                   return;
               }
               const ChildOutcome writer =
                   runProgram({KORVAN_STOP_POINT_WRITER, "images", path}, settings);
               report += describeStatus(writer.status) + "\n" + writer.report;
           })
        .report;
}

// A new file given by its bare name is made in the working directory, with O_TMPFILE and
// without: from a directory on another filesystem than the root (a tmpfs), and for a user
// without root's rights, who cannot write to the root directory.
TEST_F(HDF5FileDurability, ABareNameIsMadeInTheWorkingDirectoryOnAnyFilesystemForAnyUser) {
    struct stat shm;
    std::vector<std::string> places = {"/tmp"};
    if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0) {
        places.push_back("/dev/shm");
    }
    std::vector<bool> users = {false};
    if (geteuid() == 0) {
        users.push_back(true);
    }
    for (const std::string& place : places) {
        std::string directoryTemplate = place + "/hdf5FileDurability_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&directoryTemplate[0]));
        const std::string directory = directoryTemplate;
        ASSERT_EQ(0, chmod(directory.c_str(), 0777));
        const std::string path = directory + "/new.hdf5";
        for (const bool asNobody : users) {
            for (const bool withoutTmpfile : {false, true}) {
                SCOPED_TRACE(place + (asNobody ? ", as nobody" : "") +
                             (withoutTmpfile ? ", without O_TMPFILE" : ""));
                std::vector<std::string> settings;
                if (withoutTmpfile) {
                    settings.push_back("KORVAN_TMPFILE=unsupported");
                }
                const std::string report = imagesRunIn(directory, "new.hdf5", asNobody, settings);
                const std::vector<std::string> lines = linesOf(report);
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ("exited with 0", lines.front()) << report;
                EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(report).size())
                    << report;
                struct stat status;
                ASSERT_EQ(0, stat(path.c_str(), &status));
                EXPECT_EQ(asNobody ? 65534u : 0u, status.st_uid);
                EXPECT_EQ("", unreadableParts(path));
                expectImagesInFile(path, reportedImages(report));
                EXPECT_TRUE(temporariesOf(path).empty());
                std::remove(path.c_str());
                removeTemporariesOf(path);
            }
        }
        EXPECT_EQ(0, rmdir(directory.c_str())) << "left in " << directory;
    }
}

// stopPointWriter images on `path`, stopped (SIGSTOP) at its first write, then `meanwhile`, then
// let go: "<status>\n<its report>".
std::string imagesRunStoppedAtTheFirstWrite(const std::string& path,
                                            std::vector<std::string> settings,
                                            const std::function<void()>& meanwhile) {
    settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
    settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    settings.push_back("KORVAN_STOP_AT_WRITE=1");
    settings.push_back("KORVAN_STOP_SIGNAL=" + std::to_string(SIGSTOP));
    std::FILE* output = std::tmpfile();
    if (!output) {
        return "no output file";
    }
    const pid_t writer =
        startProgram({{KORVAN_STOP_POINT_WRITER, "images", path}, settings}, fileno(output));
    int status = 0;
    if (writer <= 0 || waitpid(writer, &status, WUNTRACED) != writer || !WIFSTOPPED(status)) {
        std::fclose(output);
        return "not stopped: " + describeStatus(status);
    }
    meanwhile();
    kill(writer, SIGCONT);
    waitpid(writer, &status, 0);
    std::rewind(output);
    std::string report = describeStatus(status) + "\n";
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) {
        report.append(buffer, n);
    }
    std::fclose(output);
    return report;
}

// Each way a new file can get its name (a link of the unnamed file; a rename of its hidden
// temporary name that keeps any file of that name; a second link; a rename once the name is
// found free) gives the whole file its name, leaves no hidden name, and never takes a file that
// another run made meanwhile: not one that took the output's name, nor one that took (was renamed
// onto) the hidden temporary name, which is neither renamed nor removed.
TEST_F(HDF5FileDurability, EveryWayOfNamingANewFileLeavesOtherFilesTheirNames) {
    const struct {
        const char* name;
        std::vector<std::string> settings;
        bool temporary;  // made under a hidden name first
    } ways[] = {
        {"O_TMPFILE", {}, false},
        {"O_TMPFILE answered with EISDIR", {"KORVAN_TMPFILE=eisdir"}, true},
        {"O_TMPFILE answered with EINVAL", {"KORVAN_TMPFILE=einval"}, true},
        {"without O_TMPFILE", {"KORVAN_TMPFILE=unsupported"}, true},
        {"without RENAME_NOREPLACE",
         {"KORVAN_TMPFILE=unsupported", "KORVAN_RENAMEAT2=einval"},
         true},
        {"without RENAME_NOREPLACE and hard links",
         {"KORVAN_TMPFILE=unsupported", "KORVAN_RENAMEAT2=einval", "KORVAN_LINK=eperm"},
         true},
    };
    const std::string otherContent = "another run's output\n";
    const std::string otherFile = fileName + ".other";
    const auto writeOther = [&](const std::string& path) {
        std::ofstream(path, std::ios::binary) << otherContent;
    };
    const mode_t mask = currentUmask();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        {
            SCOPED_TRACE("a run alone");
            std::remove(fileName.c_str());
            const ChildOutcome outcome = runWriter(way.settings);
            EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
                << describeStatus(outcome.status) << "\n"
                << outcome.report;
            EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(outcome.report).size())
                << outcome.report;
            EXPECT_EQ("", unreadableParts(fileName));
            struct stat status;
            ASSERT_EQ(0, stat(fileName.c_str(), &status));
            EXPECT_EQ(0666 & ~mask, status.st_mode & 0777);
            EXPECT_TRUE(temporariesOf(fileName).empty());
        }
        {
            SCOPED_TRACE("another file takes the name");
            std::remove(fileName.c_str());
            removeTemporariesOf(fileName);
            const std::string report = imagesRunStoppedAtTheFirstWrite(
                fileName, way.settings, [&] { writeOther(fileName); });
            const std::vector<std::string> lines = linesOf(report);
            ASSERT_EQ(2u, lines.size()) << report;
            EXPECT_EQ("exited with 1", lines[0]);
            EXPECT_EQ(0u, lines[1].rfind("refused open: ", 0)) << lines[1];
            EXPECT_NE(std::string::npos, lines[1].find(std::strerror(EEXIST))) << lines[1];
            EXPECT_EQ(otherContent, contentOf(fileName));
            EXPECT_TRUE(temporariesOf(fileName).empty());
        }
        if (way.temporary) {
            SCOPED_TRACE("another file is renamed onto the hidden name");
            std::remove(fileName.c_str());
            removeTemporariesOf(fileName);
            std::string hidden;
            const std::string report = imagesRunStoppedAtTheFirstWrite(fileName, way.settings, [&] {
                const std::vector<std::string> temporaries = temporariesOf(fileName);
                if (temporaries.size() == 1) {
                    hidden = temporaries.front();
                    writeOther(otherFile);
                    std::rename(otherFile.c_str(), hidden.c_str());
                }
            });
            ASSERT_FALSE(hidden.empty()) << "no hidden name while the file is made";
            const std::vector<std::string> lines = linesOf(report);
            ASSERT_EQ(2u, lines.size()) << report;
            EXPECT_EQ("exited with 1", lines[0]);
            EXPECT_EQ(0u, lines[1].rfind("refused open: ", 0)) << lines[1];
            struct stat status;
            EXPECT_NE(0, stat(fileName.c_str(), &status)) << "the name was taken";
            EXPECT_EQ(otherContent, contentOf(hidden));
            std::remove(hidden.c_str());
        }
        std::remove(fileName.c_str());
        removeTemporariesOf(fileName);
    }
}

// A file opened to read is read by a user who may not write it: it is never opened to write.
// Needs root, to drop it in a child.
TEST_F(HDF5FileDurability, AFileOpenedToReadIsReadWithoutTheRightToWriteIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "drops root's privileges in a child: every other test runs without them";
    }
    constexpr uid_t kNobody = 65534;
    {
        HDF5File file(fileName, false);
        file.createGroup("/G");
        double values[3] = {1.5, 2.5, 3.5};
        file.writeArray("/G", "d", values, 3);
    }
    ASSERT_EQ(0, chmod(fileName.c_str(), 0444));
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            report += "cannot drop privileges\n";
            return;
        }
        try {
            HDF5File file(fileName, true);
            std::vector<double> values;
            file.readArray("/G", "d", values);
            for (const double value : values) {
                report += std::to_string(value) + "\n";
            }
            file.close();
            report += "closed\n";
        } catch (const H5FileException& exception) {
            report += std::string("refused: ") + exception.what() + "\n";
        } catch (const H5::Exception&) {
            report += "refused by the library\n";
        }
    });
    const std::vector<std::string> expected = {"1.500000", "2.500000", "3.500000", "closed"};
    EXPECT_EQ(expected, linesOf(outcome.report));
}

// A stop (SIGTERM) that comes while a new file is opened waits for the open: the file is named
// and whole when the process ends, made without a name or under a hidden one.
TEST_F(HDF5FileDurability, AStopDuringTheOpenOfANewFileComesOnceTheFileIsNamed) {
    for (const bool withoutTmpfile : {false, true}) {
        SCOPED_TRACE(withoutTmpfile ? "without O_TMPFILE" : "with O_TMPFILE");
        std::vector<std::string> base = {"KORVAN_STOP_MARK=1"};
        if (withoutTmpfile) {
            base.push_back("KORVAN_TMPFILE=unsupported");
        }
        int duringOpen = 0;
        for (int n = 1; n <= 12; ++n) {
            SCOPED_TRACE("stopped at write " + std::to_string(n));
            std::vector<std::string> settings = base;
            settings.push_back("KORVAN_STOP_AT_WRITE=" + std::to_string(n));
            settings.push_back("KORVAN_STOP_SIGNAL=" + std::to_string(SIGTERM));
            removeTemporariesOf(fileName);
            const ChildOutcome outcome = runWriter(settings);
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGTERM)
                << describeStatus(outcome.status) << "\n"
                << outcome.report;
            if (outcome.report.find("opened") != std::string::npos) {
                continue;  // the stops of the test above
            }
            ++duringOpen;
            EXPECT_TRUE(fileExists()) << outcome.report;
            EXPECT_EQ("", unreadableParts(fileName));
            EXPECT_TRUE(temporariesOf(fileName).empty());
        }
        EXPECT_GT(duringOpen, 2);
        removeTemporariesOf(fileName);
    }
}

}  // namespace hdf5_file_durability_test
