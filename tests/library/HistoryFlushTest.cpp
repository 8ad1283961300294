// The histories of a run (the camera's records, the telescope's and the platform's pointing) are
// written by the chain's flushHistories() at the normal end of a run, whose caller sees a history
// that cannot be written: a full disk, or a dataset in the way. A history so flushed is not
// written again when the chain is destroyed; one that no caller flushed is written by its
// destructor, which reports a failure on standard error as well as in the log.
#include "BehaviourChains.h"
#include "ChildProcess.h"
#include "Detector.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "LogCapture.h"
#include "PointingSupport.h"
#include "RefusalSupport.h"
#include "SimulationChain.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace history_flush_test {

using Chain = OwningChain<SimulationChain<Detector>>;

// A history's first dataset, which a dataset of the same name in the way makes fail.
struct Obstacle {
    const char* writer;
    const char* group;  // as the writer names it
    const char* dataset;
    const char* backstopFailure;  // what the writer's destructor says before the reason
};

const Obstacle kObstacles[] = {
    {"camera", "Background/", "skyBackground", "Camera: could not flush the output"},
    {"telescope", "/Telescope/", "Time",
     "Telescope: could not flush the pointing history to the HDF5 file"},
    {"platform", "/ACS/", "Time", "Platform: could not flush the ACS history to the HDF5 file"},
};

std::string inTheWay(const Obstacle& obstacle) {
    return std::string("HDF5File::writeArray(): array ") + obstacle.group + "/" + obstacle.dataset +
           " already in file.";
}

int errorsNaming(const std::string& text) {
    int errors = 0;
    for (const std::string& line : capturedLines()) {
        errors += line.rfind("ERROR   ", 0) == 0 && line.find(text) != std::string::npos;
    }
    return errors;
}

class HistoryFlush : public testing::Test {
protected:
    void SetUp() override {
        scratchFiles.setPrefix(testScratchName("historyFlush_") + "_");
        clearCapturedLog();
    }

    void TearDown() override { scratchFiles.removeAll(); }

    // A chain that has taken one exposure of 5 s, with the obstacle's dataset (one value, -1)
    // in the way of its history if one is given.
    std::unique_ptr<Chain> exposedChain(const Obstacle* obstacle = nullptr) {
        auto chain = behaviour.make<SimulationChain<Detector>>();
        chain->detector.takeExposure(0.0, 5.0);
        if (obstacle) {
            double value = -1.0;
            chain->file.writeArray(obstacle->group, obstacle->dataset, &value, 1);
        }
        return chain;
    }

    // A history of the closed output file ("/Group", "name"); empty when absent.
    static std::vector<double> history(const std::string& outputFile, const std::string& group,
                                       const std::string& dataset) {
        HDF5File file(outputFile, true);
        std::vector<double> values;
        if (file.hasDataset(group, dataset)) {
            file.readArray(group, dataset, values);
        }
        return values;
    }

    ScratchFiles scratchFiles;
    BehaviourChains behaviour{scratchFiles};
};

TEST_F(HistoryFlush, TheCallerOfTheFlushSeesAHistoryThatCannotBeWrittenAndTheOthersAreWritten) {
    for (const Obstacle& obstacle : kObstacles) {
        SCOPED_TRACE(obstacle.writer);
        auto chain = exposedChain(&obstacle);
        const std::string outputFile = scratchFiles.back();
        std::string seen = "(nothing thrown)";
        try {
            chain->flushHistories();
        } catch (const H5GroupException& exception) {
            seen = exception.what();
        }
        EXPECT_EQ(inTheWay(obstacle), seen);

        // The failure was the caller's to report: the destructor neither tries again nor says
        // it once more.
        clearCapturedLog();
        testing::internal::CaptureStderr();
        chain.reset();
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ(0, errorsNaming(obstacle.backstopFailure));

        // The obstacle stays as it was; the other histories were flushed all the same.
        const std::string group = std::string("/") + obstacle.group;
        EXPECT_EQ(std::vector<double>({-1.0}), history(outputFile, group, obstacle.dataset));
        const std::vector<std::pair<const char*, std::vector<double>>> expected = {
            {"camera", {50.0}}, {"telescope", {0.0, 2.0, 4.0}}, {"platform", {0.0, 2.0, 4.0}}};
        const char* paths[][2] = {
            {"/Background", "skyBackground"}, {"/Telescope", "Time"}, {"/ACS", "Time"}};
        for (std::size_t k = 0; k < expected.size(); ++k) {
            if (expected[k].first != std::string(obstacle.writer)) {
                SCOPED_TRACE(expected[k].first);
                EXPECT_EQ(expected[k].second, history(outputFile, paths[k][0], paths[k][1]));
            }
        }
    }
}

TEST_F(HistoryFlush, HistoriesFlushedAtTheEndAreWrittenOnceAsTheDestructorsWouldWriteThem) {
    auto contentsOf = [&](bool flushed) {
        auto chain = exposedChain();
        const std::string outputFile = scratchFiles.back();
        if (flushed) {
            chain->flushHistories();
            // The file holds them now: a second flush is refused, and changes nothing.
            EXPECT_ANY_THROW(chain->flushHistories());
        }
        clearCapturedLog();
        chain.reset();
        // No second write, hence no failure of one.
        EXPECT_EQ(0, errorsNaming(""));
        EXPECT_EQ(flushed ? 0 : 1,
                  pointing_behaviour::countLinesStartingWith("INFO    Platform: Flushing output"));
        return hdf5Contents(outputFile);
    };
    const std::vector<std::string> destroyed = contentsOf(false);
    const std::vector<std::string> flushed = contentsOf(true);
    EXPECT_EQ(destroyed, flushed);
    EXPECT_NE(destroyed.end(), std::find_if(destroyed.begin(), destroyed.end(), [](auto& line) {
                  return line.find("/ACS/Time") != std::string::npos;
              }));
}

TEST_F(HistoryFlush, ADestructorThatCannotWriteItsHistorySaysSoOnStandardErrorToo) {
    for (const Obstacle& obstacle : kObstacles) {
        SCOPED_TRACE(obstacle.writer);
        auto chain = exposedChain(&obstacle);
        clearCapturedLog();
        testing::internal::CaptureStderr();
        chain.reset();
        const std::string said = std::string(obstacle.backstopFailure) + ": " + inTheWay(obstacle);
        EXPECT_EQ(said + "\n", testing::internal::GetCapturedStderr());
        EXPECT_EQ(1, countErrors(said));
    }
}

TEST_F(HistoryFlush, AFileThatCannotGrowNeverEndsARunWellWithoutItsHistories) {
    // The write tool's chain, one exposure, on files limited to every size in 1 KiB steps up to
    // beyond what the run needs (as small disks are): a run that exits with 0 holds every
    // history, and some limits leave no room for the histories after the images.
    constexpr rlim_t kStep = 1024;
    constexpr rlim_t kLargest = 64 * kStep;
    std::vector<ProgramRun> runs;
    std::vector<std::string> outputs;
    for (rlim_t limit = kStep; limit <= kLargest; limit += kStep) {
        outputs.push_back(scratchFiles.add("limit" + std::to_string(limit) + ".hdf5"));
        runs.push_back(ProgramRun{{KORVAN_STOP_POINT_WRITER, "chain",
                                   "../testData/input_DetectorTest.yaml", outputs.back(), "1"},
                                  {"OPENBLAS_NUM_THREADS=1"},
                                  limit});
    }
    const std::vector<ChildOutcome> outcomes = runPrograms(runs, 4);
    int refusedAfterTheImage = 0;
    bool completed = false;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE("limit " + std::to_string(runs[k].fileSizeLimit) + " bytes, " +
                     describeStatus(outcomes[k].status));
        const bool exitedWell =
            WIFEXITED(outcomes[k].status) && WEXITSTATUS(outcomes[k].status) == 0;
        // What the tool reports of a refusal after the image may follow.
        const bool imageWritten =
            outcomes[k].report.rfind("written /Images/image000000\n", 0) == 0;
        refusedAfterTheImage += imageWritten && !exitedWell;
        if (exitedWell) {
            completed = true;
            EXPECT_EQ(std::vector<double>({0.0}), history(outputs[k], "/ACS", "Time"));
            EXPECT_FALSE(history(outputs[k], "/Telescope", "Time").empty());
            EXPECT_EQ(1u, history(outputs[k], "/Background", "skyBackground").size());
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(refusedAfterTheImage, 0);
}

}  // namespace history_flush_test
