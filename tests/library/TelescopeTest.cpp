// Behaviour of the telescope: its mounting angles, its time following and its "/Telescope"
// history.
// Refusals: ConfigurationRefusalTest.cpp.
#include "Exceptions.h"
#include "Logger.h"
#include "Platform.h"
#include "PointingSupport.h"
#include "Telescope.h"
#include "Units.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace telescope_test {

using namespace pointing_behaviour;

using TelescopeBehaviour = PointingBehaviour;

// Each case puts the platform at RA 0, dec 0 with jitter off and tilts the telescope 10 degrees,
// so the azimuth alone picks the direction: 0 moves south to dec -10, 90 moves to RA 10, 180 moves
// north to dec 10, and 270 moves to RA 350 rather than -10.
TEST_F(TelescopeBehaviour, tiltAndAzimuthFromTheOrigin) {
    struct Case {
        double azimuth;  // [deg]
        double ra;       // [deg]
        double dec;      // [deg]
    };
    // The RA 350 case shows that the telescope's RA is wrapped into the range 0 to 2 pi, which the
    // two final checks of the loop require.
    const std::vector<Case> cases = {
        {0.0, 0.0, -10.0}, {90.0, 10.0, 0.0}, {180.0, 0.0, 10.0}, {270.0, 350.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("azimuth " + number(c.azimuth));
        // Each case opens its own file, named after the azimuth, because a second telescope on the
        // same file throws (see oneHistoryPerOutputFile).
        HDF5File file;
        file.open(scratchName(number(c.azimuth)), false);
        ConfigurationParameters configuration =
            makeConfiguration({{"Platform/UseJitter", "no"},
                               {"ObservingParameters/RApointing", "0"},
                               {"ObservingParameters/DecPointing", "0"},
                               {"Telescope/TiltAngle", "10"},
                               {"Telescope/AzimuthAngle", number(c.azimuth)}});
        ScriptedJitter jitter;
        Platform platform(configuration, file, jitter);
        Telescope telescope(configuration, file, platform);
        // The pointing comes back in radians, so the expected degrees go through deg2rad before
        // the comparison.
        const std::pair<double, double> pointing = telescope.getCurrentPointingCoordinates();
        EXPECT_LT(angularDistance(pointing.first, pointing.second, deg2rad(c.ra), deg2rad(c.dec)),
                  kAngleTolerance);
        EXPECT_GE(pointing.first, 0.0);
        EXPECT_LE(pointing.first, 2.0 * Constants::PI);
    }
}

// Over 5 azimuths, 4 tilts and 5 platform pointings, the telescope must lie exactly the tilt away
// from the platform pointing; tilt 0 demands the platform pointing itself.
TEST_F(TelescopeBehaviour, tiltIsTheDistanceFromThePlatformPointing) {
    const std::vector<std::pair<double, double>> platformPointings = {
        {0.0, 0.0}, {1.0, 0.5}, {3.5, -1.2}, {6.0, 1.4}, {2.0, -0.1}};
    for (double azimuthDegrees : {0.0, 45.0, 90.0, 200.0, 270.0}) {
        for (double tiltDegrees : {0.0, 0.5, 10.0, 30.0}) {
            SCOPED_TRACE("azimuth " + number(azimuthDegrees) + ", tilt " + number(tiltDegrees));
            HDF5File file;
            file.open(scratchName(number(azimuthDegrees) + "_" + number(tiltDegrees)), false);
            ConfigurationParameters configuration =
                makeConfiguration({{"Telescope/TiltAngle", number(tiltDegrees)},
                                   {"Telescope/AzimuthAngle", number(azimuthDegrees)}});
            ScriptedJitter jitter;
            Platform platform(configuration, file, jitter);
            Telescope telescope(configuration, file, platform);
            const double tilt = deg2rad(tiltDegrees);
            for (const auto& p : platformPointings) {
                const std::pair<double, double> pointing =
                    telescope.platformToTelescopePointingCoordinates(p.first, p.second);
                EXPECT_NEAR(angularDistance(pointing.first, pointing.second, p.first, p.second),
                            tilt, kAngleTolerance);
                // The meridian check runs only while the expected dec stays above -1.5 rad, short
                // of the south pole, where the RA would no longer be defined; comparing at dec 0
                // on both sides tests the RA alone, so 0 and 2 pi count as equal.
                if (azimuthDegrees == 0.0 && tiltDegrees > 0.0 && p.second - tilt > -1.5) {
                    // Azimuth 0 tilts towards the south along the meridian.
                    EXPECT_NEAR(pointing.second, p.second - tilt, kAngleTolerance);
                    EXPECT_LT(angularDistance(pointing.first, 0.0, p.first, 0.0), kAngleTolerance);
                }
            }
        }
    }
}

// The cases show the heartbeat is one twentieth of the drift time scale (100 s gives 5 s, 1 s
// gives 0.05 s), and a zero time scale gives the largest double.
TEST_F(TelescopeBehaviour, heartbeatFromTheDriftTimeScale) {
    struct Case {
        std::string driftTimeScale;  // [s]
        double heartbeatInterval;    // [s]
    };
    const std::vector<Case> cases = {
        {"0", std::numeric_limits<double>::max()}, {"100", 5.0}, {"1", 0.05}};
    for (const Case& c : cases) {
        SCOPED_TRACE("drift time scale " + c.driftTimeScale);
        HDF5File file;
        file.open(scratchName(c.driftTimeScale), false);
        ConfigurationParameters configuration =
            makeConfiguration({{"Telescope/DriftTimeScale", c.driftTimeScale}});
        ScriptedJitter jitter;
        Platform platform(configuration, file, jitter);
        Telescope telescope(configuration, file, platform);
        EXPECT_EQ(telescope.getHeartbeatInterval(), c.heartbeatInterval);
    }
}

TEST_F(TelescopeBehaviour, opticalConstants) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter;
    Platform platform(configuration, hdf5File, jitter);
    Telescope telescope(configuration, hdf5File, platform);
    // The area is compared to within a few units in the last place and the efficiency exactly.
    EXPECT_DOUBLE_EQ(telescope.getLightCollectingArea(), 0.1131);
    EXPECT_EQ(telescope.getTransmissionEfficiency(), 0.8);
}

TEST_F(TelescopeBehaviour, updatesAtRepeatedTimesAreRecordedOnce) {
    ConfigurationParameters configuration = makeConfiguration({{"Telescope/TiltAngle", "2"}});
    ScriptedJitter jitter({YawPitchRoll(1e-4, 0.0, 0.0), YawPitchRoll(0.0, 2e-4, 0.0),
                           YawPitchRoll(-1e-4, -1e-4, 0.0)});
    std::vector<double> times, ra, dec;
    {
        // The scope ends before the histories are read, so the telescope and platform are
        // destroyed and their histories written first.
        Platform platform(configuration, hdf5File, jitter);
        Telescope telescope(configuration, hdf5File, platform);
        // Times 0 and 10 each come twice; the repeat must neither ask the jitter for another step
        // nor add a row, so only the first pointing at each time is kept for comparison.
        for (double time : {0.0, 0.0, 10.0, 10.0, 20.0}) {
            telescope.updatePointingCoordinates(time);
            const std::pair<double, double> pointing = telescope.getCurrentPointingCoordinates();
            if (times.empty() || times.back() != time) {
                times.push_back(time);
                ra.push_back(rad2deg(pointing.first));
                dec.push_back(rad2deg(pointing.second));
            }
        }
    }
    // One request from the constructor at 0, then one at 10 and one at 20.
    EXPECT_EQ(jitter.requestedSteps, (std::vector<double>{0.0, 10.0, 10.0}));
    EXPECT_EQ(readHistory("/ACS", "Time"), (std::vector<double>{0.0, 10.0, 20.0}));
    EXPECT_EQ(readHistory("/Telescope", "Time"), (std::vector<double>{0.0, 10.0, 20.0}));
    EXPECT_EQ(readHistory("/Telescope", "TelescopeRA"), ra);
    EXPECT_EQ(readHistory("/Telescope", "TelescopeDec"), dec);

    // Each recorded telescope pointing follows the platform pointing of the same time.
    const std::vector<double> platformRA = readHistory("/ACS", "PlatformRA");
    const std::vector<double> platformDec = readHistory("/ACS", "PlatformDec");
    ASSERT_EQ(platformRA.size(), ra.size());
    for (std::size_t i = 0; i < ra.size(); ++i) {
        // Each row must sit the configured 2 degree tilt from the platform row, even as the
        // scripted jitter moves the platform between rows.
        EXPECT_NEAR(angularDistance(deg2rad(ra[i]), deg2rad(dec[i]), deg2rad(platformRA[i]),
                                    deg2rad(platformDec[i])),
                    deg2rad(2.0), kAngleTolerance);
    }
}

// The error stream is attached inside the child so that the ERROR line reaches stderr, and
// stepping back from 10 to 5 must end the process with code 1.
TEST_F(TelescopeBehaviour, updateIntoThePastEndsTheProcess) {
    const std::string deathFile = scratchName("death");
    EXPECT_EXIT(
        {
            Log.addOutputStream(std::cerr, Logger::ERROR);
            HDF5File file;
            file.open(deathFile, false);
            ConfigurationParameters configuration = makeConfiguration();
            ScriptedJitter jitter;
            Platform platform(configuration, file, jitter);
            Telescope telescope(configuration, file, platform);
            telescope.updatePointingCoordinates(10.0);
            telescope.updatePointingCoordinates(5.0);
        },
        testing::ExitedWithCode(1),
        "Telescope: cannot update pointing coordinates to time in the past");
}

// The constructor creates the "/Telescope" group but no Time dataset, since no update was made.
TEST_F(TelescopeBehaviour, nothingIsWrittenWithoutUpdates) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter;
    {
        Platform platform(configuration, hdf5File, jitter);
        Telescope telescope(configuration, hdf5File, platform);
    }
    EXPECT_TRUE(hdf5File.hasGroup("/Telescope"));
    EXPECT_FALSE(hdf5File.hasDataset("/Telescope", "Time"));
    // The platform recorded the constructor's own request.
    EXPECT_EQ(readHistory("/ACS", "Time"), std::vector<double>{0.0});
}

// The first telescope updates three times with 12.5 repeated, and the second, on the fixture's
// file, never updates.
TEST_F(TelescopeBehaviour, logsEachUpdateAndTheFlush) {
    ConfigurationParameters configuration = makeConfiguration({{"Platform/UseJitter", "no"}});
    ScriptedJitter jitter;
    clearCapturedLog();
    {
        HDF5File file;
        file.open(scratchName("updated"), false);
        Platform platform(configuration, file, jitter);
        Telescope telescope(configuration, file, platform);
        telescope.updatePointingCoordinates(0.0);
        telescope.updatePointingCoordinates(12.5);
        telescope.updatePointingCoordinates(12.5);
    }
    {
        Platform platform(configuration, hdf5File, jitter);
        Telescope telescope(configuration, hdf5File, platform);
    }

    const struct {
        const char* level;
        const char* message;
        int count;
    } expected[] = {
        {"DEBUG  ", "Telescope: initialising HDF5 groups", 2},
        {"INFO   ", "Telescope: At time 0.000000: (RA, dec) = (30.000000, -40.000000)", 1},
        {"INFO   ", "Telescope: At time 12.500000: (RA, dec) = (30.000000, -40.000000)", 2},
        {"INFO   ", "Telescope: Flushing output to HDf5 file.", 2},
        {"WARNING", "Telescope: No telescope pointing history to flush to HDF5 file.", 1},
    };
    for (const auto& line : expected) {
        SCOPED_TRACE(line.message);
        EXPECT_EQ(countLogged(line.level, line.message), line.count);
    }
}

// Each of the eight keys is dropped in turn; the platform gets the complete configuration, so only
// the telescope's constructor meets the missing key.
TEST_F(TelescopeBehaviour, everyKeyIsRequired) {
    for (const std::string key :
         {"Telescope/AzimuthAngle", "Telescope/TiltAngle", "Telescope/LightCollectingArea",
          "Telescope/TransmissionEfficiency", "Telescope/DriftYawRms", "Telescope/DriftPitchRms",
          "Telescope/DriftRollRms", "Telescope/DriftTimeScale"}) {
        SCOPED_TRACE(key);
        HDF5File file;
        // The file is named after the part of the key after the slash, giving each case its own
        // file.
        file.open(scratchName(key.substr(key.find('/') + 1)), false);
        ConfigurationParameters complete = makeConfiguration();
        ConfigurationParameters incomplete = makeConfiguration({}, key);
        ScriptedJitter jitter;
        Platform platform(complete, file, jitter);
        EXPECT_THROW(Telescope(incomplete, file, platform), IllegalArgumentException);
    }
}

// One telescope may own the history in a file: a second one on the same file throws, and a second
// explicit flush throws H5GroupException.
TEST_F(TelescopeBehaviour, oneHistoryPerOutputFile) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter;
    Platform platform(configuration, hdf5File, jitter);
    {
        Telescope telescope(configuration, hdf5File, platform);
        EXPECT_ANY_THROW(Telescope(configuration, hdf5File, platform));

        telescope.updatePointingCoordinates(1.0);
        telescope.flushOutput();
        EXPECT_THROW(telescope.flushOutput(), H5GroupException);
        // The log is cleared just before destruction, so the two counts below see only what the
        // destructor logs.
        clearCapturedLog();
    }
    // Flushed by its caller: the destructor does not write it again.
    EXPECT_EQ(countLinesStartingWith("INFO    Telescope: Flushing output"), 0);
    EXPECT_EQ(countLinesStartingWith("ERROR   Telescope: could not flush the pointing history"), 0);
    std::vector<double> times;
    // The file holds the single row at time 1 from the one explicit flush.
    hdf5File.readArray("/Telescope", "Time", times);
    EXPECT_EQ(std::vector<double>({1.0}), times);
}

}  // namespace telescope_test
