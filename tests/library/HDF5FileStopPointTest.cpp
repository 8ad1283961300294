// HDF5File's output stopped at any single write and killed after its writes (suite
// HDF5FileStopPoint). The writers of nested groups and of long strings, of a group and 16 images
// of 64 x 64 floats, and of the detector's chain, stopped at every single write by SIGKILL and by
// the stop signals that HDF5File holds during a change: the file left reads whole, and holds every
// group, matrix and attribute that the writer reported written. The writer is stopPointWriter,
// with the write fault shim preloaded to stop it; scripts/stop-points.sh makes the same sweep with
// strace for every writer and signal. A process killed after its writes, HDF5File itself or a
// whole exposure in a forked child, leaves them all readable.
#include "ChildProcess.h"
#include "Detector.h"
#include "HDF5File.h"
#include "HDF5FileSupport.h"
#include "HDF5FileWalk.h"
#include "SimulationChain.h"
#include "StopPointWriterFixture.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace hdf5_file_stop_point_test {

// The strings writer's attribute "s<k>": 3 characters, each next 1.6 times as long, up to
// 200,000, all of the letter 'a' + k % 26.
std::string expectedString(int index) {
    double length = 3;
    for (int k = 0; k < index; ++k) {
        length *= 1.6;
    }
    return std::string(static_cast<std::size_t>(length), static_cast<char>('a' + index % 26));
}

std::string readString(hid_t file, const std::string& group, const std::string& name) {
    const hid_t attribute =
        H5Aopen_by_name(file, group.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    if (attribute < 0) {
        return "(no attribute)";
    }
    const hid_t type = H5Aget_type(attribute);
    char* text = nullptr;
    std::string value = "(unreadable)";
    if (H5Aread(attribute, type, &text) >= 0 && text) {
        value = text;
        H5free_memory(text);
    }
    H5Tclose(type);
    H5Aclose(attribute);
    return value;
}

// Every path reported written is in the file: "<group>@<attribute>", "<group>/batch" for the
// batch's three matrices, or a group or matrix; the strings writer's attributes and matrices
// with their values.
void expectReportedInFile(const std::string& fileName, const std::string& report) {
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0) << fileName;
    for (const std::string& line : linesOf(report)) {
        if (line.rfind("written ", 0) != 0) {
            continue;
        }
        const std::string path = line.substr(8);
        SCOPED_TRACE(path);
        const std::size_t at = path.find('@');
        if (at != std::string::npos) {
            const std::string group = path.substr(0, at);
            const std::string name = path.substr(at + 1);
            EXPECT_GT(H5Aexists_by_name(file, group.c_str(), name.c_str(), H5P_DEFAULT), 0);
            if (group == "/S") {
                EXPECT_EQ(expectedString(std::stoi(name.substr(1))), readString(file, group, name));
            }
            continue;
        }
        std::vector<std::string> paths = {path};
        if (path.size() > 6 && path.substr(path.size() - 6) == "/batch") {
            paths.clear();
            for (int k = 0; k < 3; ++k) {
                paths.push_back(path.substr(0, path.size() - 5) + "batch" + std::to_string(k));
            }
        }
        for (const std::string& name : paths) {
            EXPECT_GT(H5Lexists(file, name.c_str(), H5P_DEFAULT), 0) << name;
        }
        if (path.rfind("/S/m", 0) == 0) {
            float values[4] = {};
            const hid_t dataset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
            ASSERT_GE(dataset, 0);
            EXPECT_GE(H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
            H5Dclose(dataset);
            const float expected = static_cast<float>(std::stoi(path.substr(4))) + 0.5f;
            EXPECT_EQ(std::vector<float>(4, expected), std::vector<float>(values, values + 4));
        }
    }
    H5Fclose(file);
}

struct StopCase {
    const char* writer;  // a mode of stopPointWriter that takes only its output
    const char* signalName;
    int signal;
    int every;  // stopped at every how manieth write
};

// SIGKILL at every write; the held signals, which wait for the change under way, at every few.
const StopCase kStopCases[] = {
    {"nested", "SIGKILL", SIGKILL, 1},  {"strings", "SIGKILL", SIGKILL, 1},
    {"nested", "SIGTERM", SIGTERM, 7},  {"strings", "SIGINT", SIGINT, 5},
    {"nested", "SIGQUIT", SIGQUIT, 11}, {"strings", "SIGHUP", SIGHUP, 7},
};

class HDF5FileStopPoint : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileStopPoint_") + ".hdf5";
        std::remove(fileName.c_str());
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    std::string fileName;
};

TEST_F(HDF5FileStopPoint, NestedGroupsAndLongStringsStoppedAtAnyWriteLeaveAWholeFile) {
    const unsigned int parallel = sweepParallelism();
    for (const StopCase& stop : kStopCases) {
        SCOPED_TRACE(std::string(stop.writer) + ", " + stop.signalName);
        auto runOf = [&](const std::string& output, std::vector<std::string> settings) {
            settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
            settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
            return ProgramRun{{KORVAN_STOP_POINT_WRITER, stop.writer, output}, settings};
        };
        const std::string countFile = fileName + ".writes";
        std::remove(fileName.c_str());
        const ChildOutcome whole =
            runPrograms({runOf(fileName, {"KORVAN_COUNT_WRITES=" + countFile})}, 1).front();
        ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0)
            << describeStatus(whole.status) << "\n"
            << whole.report;
        ASSERT_EQ(std::string::npos, whole.report.find("refused")) << whole.report;
        int writes = 0;
        std::ifstream(countFile) >> writes;
        std::remove(countFile.c_str());
        ASSERT_GT(writes, 100);

        std::vector<int> stopPoints;
        std::vector<ProgramRun> runs;
        for (int n = 1; n <= writes; n += stop.every) {
            stopPoints.push_back(n);
            const std::string output = fileName + "." + std::to_string(n) + ".hdf5";
            std::remove(output.c_str());
            runs.push_back(runOf(output, {"KORVAN_STOP_AT_WRITE=" + std::to_string(n),
                                          "KORVAN_STOP_SIGNAL=" + std::to_string(stop.signal)}));
        }
        const std::vector<ChildOutcome> outcomes = runPrograms(runs, parallel);
        for (std::size_t k = 0; k < runs.size(); ++k) {
            SCOPED_TRACE("stopped at write " + std::to_string(stopPoints[k]));
            const std::string& output = runs[k].arguments[2];
            const ChildOutcome& outcome = outcomes[k];
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == stop.signal)
                << describeStatus(outcome.status) << "\n"
                << outcome.report;
            struct stat status;
            if (stat(output.c_str(), &status) != 0) {
                // Stopped before the new file's first write-out: nothing was reported.
                EXPECT_EQ(std::string::npos, outcome.report.find("written ")) << outcome.report;
                continue;
            }
            EXPECT_EQ("", unreadableParts(output));
            expectReportedInFile(output, outcome.report);
            std::remove(output.c_str());
        }
    }
}

// ---- A process killed after its writes ---------------------------------------------------------

TEST_F(HDF5FileStopPoint, AProcessKilledAfterItsWritesLeavesThemAllReadable) {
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

TEST_F(HDF5FileStopPoint, AnExposureKilledAfterItsReadOutLeavesTheFlatFieldAndTheImages) {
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

}  // namespace hdf5_file_stop_point_test

// The sweep of the images and chain writers, one case per test, in a namespace of its own: its
// table of cases and its check of what was reported differ from those above.
namespace hdf5_file_writer_stop_point_test {

using namespace stop_point_writer_fixture;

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
class HDF5FileStopPoint : public StopPointWriterFixture,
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

}  // namespace hdf5_file_writer_stop_point_test
