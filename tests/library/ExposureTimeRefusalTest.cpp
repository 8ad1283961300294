// Exposures refused for their time steps before anything of them is recorded: a start so late
// that the steps are lost in the sum of start and exposure time (a long "CCD/ReadoutTime" puts
// the next exposure there), and a count of steps beyond the bound of a run once the platform's
// jitter steps within each camera step are counted. Calls that would run for hours without the
// refusal run in a child process that an alarm ends.
#include "BehaviourChains.h"
#include "Detector.h"
#include "HDF5File.h"
#include "RefusalSupport.h"
#include "SimulationChain.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exposure_time_refusal_test {

constexpr unsigned int kAlarmSeconds = 20;  // far beyond any refusal, far below the runs refused

using Chain = OwningChain<SimulationChain<Detector>>;

class ExposureTimeRefusal : public testing::Test {
protected:
    void SetUp() override { scratchFiles.setPrefix(testScratchName("exposureTime_") + "_"); }
    void TearDown() override { scratchFiles.removeAll(); }

    ScratchFiles scratchFiles;
    BehaviourChains behaviour{scratchFiles};
};

TEST_F(ExposureTimeRefusal, ExposuresWhoseStepsAreLostOrTooManyAreRefusedBeforeAnythingOfThem) {
    const std::string lostSteps =
        " s apart, so that its time steps cannot be told from the times they start at; start it "
        "earlier (a long \"CCD/ReadoutTime\" moves every next exposure's start) or take longer "
        "steps.";
    const std::string jitter =
        " jitter steps (the jitter's heartbeat interval, \"Platform/JitterTimeScale\" / 20), "
        "takes ";
    const std::string tooMany =
        " time steps, more than the 1e+09 that a run can take; shorten the exposure or lengthen "
        "\"Platform/JitterTimeScale\".";
    const ConfigurationOverrides fastJitter = {{"Platform/UseJitter", "yes"},
                                               {"Platform/JitterTimeScale", "1e-3"},
                                               {"Telescope/DriftTimeScale", "200"}};
    const struct {
        const char* name;
        ConfigurationOverrides overrides;
        bool afterAnExposure;  // of 5 s from 0 s, whose read-out end starts the refused one
        double startTime, exposureTime;  // [s]; the start unless after an exposure
        std::string message;
    } cases[] = {
        // Doubles are 16 s apart at 1e17 s: the 5 s of the exposure vanish in its end.
        {"read-out time 1e17",
         {{"CCD/ReadoutTime", "1e17"}},
         true,
         0.0,
         5.0,
         "Camera: cannot expose the detector from 1e+17 s for 5 s in time steps of 2 s: at its "
         "end, 1e+17 s, times are 16" +
             lostSteps},
        // 2 s apart: the end, 1e16 + 4 s, is a step's half off.
        {"start at 1e16",
         {},
         false,
         1e16,
         5.0,
         "Camera: cannot expose the detector from 1e+16 s for 5 s in time steps of 2 s: at its "
         "end, 10000000000000004 s, times are 2" +
             lostSteps},
        // 1 s apart at the start, 2 s at the end: the end decides.
        {"spacing widening within the exposure",
         {},
         false,
         9007199254740990.0,
         6.0,
         "Camera: cannot expose the detector from 9.00719925474099e+15 s for 6 s in time steps of "
         "2 s: at its end, 9007199254740996 s, times are 2" +
             lostSteps},
        // One step of the whole exposure, as long as the spacing at its end.
        {"one step at 2^54",
         {{"Telescope/DriftTimeScale", "0"}},
         false,
         18014398509481984.0,
         4.0,
         "Camera: cannot expose the detector from 18014398509481984 s for 4 s in time steps of 4 "
         "s: at its end, 18014398509481988 s, times are 4" +
             lostSteps},
        // 3e4 camera steps of 10 s, each in 2e5 jitter steps of 5e-5 s.
        {"jitter steps of an exposure", fastJitter, false, 0.0, 3e5,
         "Camera: an exposure time of 300000 s in 30000 time steps of 10 s (the telescope's "
         "heartbeat interval, \"Telescope/DriftTimeScale\" / 20), each in 200000" +
             jitter + "6e+09" + tooMany},
        {"jitter steps of 80 days", fastJitter, false, 0.0, 1e9,
         "Camera: an exposure time of 1e+09 s in 1e+08 time steps of 10 s (the telescope's "
         "heartbeat interval, \"Telescope/DriftTimeScale\" / 20), each in 200000" +
             jitter + "2e+13" + tooMany},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exposure before, if any, then the refused one; returns the closed output file.
        auto expose = [&](bool refused) {
            const std::string outputFile = behaviour.outputFile();
            {
                Chain chain(behaviour.configurationWith(c.overrides), outputFile);
                double startTime = c.startTime;
                if (c.afterAnExposure) {
                    startTime = chain.detector.takeExposure(0.0, 5.0);
                }
                if (refused) {
                    const std::string answer = refusalWithinSeconds(kAlarmSeconds, [&] {
                        chain.detector.takeExposure(startTime, c.exposureTime);
                    });
                    EXPECT_EQ(c.message, answer);
                    if (answer == c.message) {
                        EXPECT_EQ(c.message, refusalOf([&] {
                                      chain.detector.takeExposure(startTime, c.exposureTime);
                                  }));
                    }
                }
                chain.flushHistories();
            }
            return outputFile;
        };
        // Nothing of the refused exposure is recorded: neither its maps nor the camera's, the
        // telescope's or the platform's records.
        const std::string refused = expose(true);
        const std::string without = expose(false);
        EXPECT_EQ(hdf5Contents(without), hdf5Contents(refused));
    }
}

TEST_F(ExposureTimeRefusal, ExposuresAtLateButDistinctTimesAndFewJitterStepsAreTaken) {
    const struct {
        const char* name;
        ConfigurationOverrides overrides;
        double startTime, exposureTime;  // [s]
    } cases[] = {
        // 1.2e-7 s apart at 1e9 s, far below the steps of 2 s.
        {"start at 1e9", {}, 1e9, 5.0},
        // 4 s apart, one step of 8 s.
        {"one step of twice the spacing",
         {{"Telescope/DriftTimeScale", "0"}},
         18014398509481984.0,
         8.0},
        // 2 steps of 10 s in 200000 jitter steps each.
        {"few jitter steps",
         {{"Platform/UseJitter", "yes"},
          {"Platform/JitterTimeScale", "1e-3"},
          {"Telescope/DriftTimeScale", "200"}},
         0.0,
         20.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string outputFile = behaviour.outputFile();
        {
            Chain chain(behaviour.configurationWith(c.overrides), outputFile);
            chain.detector.takeExposure(c.startTime, c.exposureTime);
            chain.flushHistories();
        }
        HDF5File file(outputFile, true);
        EXPECT_TRUE(file.hasDataset("/Images", "image000000"));
        std::vector<double> times;
        file.readArray("/Telescope", "Time", times);
        ASSERT_FALSE(times.empty());
        EXPECT_EQ(c.startTime, times.front());
    }
}

}  // namespace exposure_time_refusal_test
