// The writers of nested groups and of long strings stopped at every single write, by SIGKILL and
// by the stop signals that HDF5File holds during a change: the file left reads whole, and holds
// every group, matrix and attribute that the writer reported written. The writer is
// stopPointWriter, with the write fault shim preloaded to stop it; scripts/stop-points.sh makes
// the same sweep with strace for every writer and signal.
#include "ChildProcess.h"
#include "HDF5FileWalk.h"
#include "TestScratch.h"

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

}  // namespace hdf5_file_stop_point_test
