// Behaviour of the platform: its attitude under jitter, the pointing it gives for each request
// and its "/ACS" history.
// Refusals: ConfigurationRefusalTest.cpp.
#include "Exceptions.h"
#include "JitterFromRedNoise.h"
#include "Logger.h"
#include "Platform.h"
#include "PointingSupport.h"
#include "Units.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace platform_test {

using namespace pointing_behaviour;

// Scales radians to arcseconds through degrees, the unit of the recorded "/ACS" angles; for
// example 1e-5 rad is about 5.73e-4 degrees, so about 2.06 arcseconds.
double radiansToArcseconds(double radians) { return rad2deg(radians) * kArcsecondsPerDegree; }

using PlatformBehaviour = PointingBehaviour;

// With the nominal pointing at RA 0, dec 0, each request shows the effect of one jitter angle on
// its own. Yaw moves the RA to the negative side, which comes back wrapped into [0, 2π). Pitch
// lowers the dec by the pitch angle. Roll alone leaves the boresight where it is.
TEST_F(PlatformBehaviour, singleAxisJitterAtTheOrigin) {
    struct Case {
        YawPitchRoll angles;  // [rad]
        double ra;            // [rad]
        double dec;           // [rad]
    };
    const double twoPi = 2.0 * Constants::PI;
    const std::vector<Case> cases = {
        {YawPitchRoll(1e-3, 0.0, 0.0), twoPi - 1e-3, 0.0},
        {YawPitchRoll(0.2, 0.0, 0.0), twoPi - 0.2, 0.0},
        {YawPitchRoll(0.0, 1e-3, 0.0), 0.0, -1e-3},
        {YawPitchRoll(0.0, -0.2, 0.0), 0.0, 0.2},
        {YawPitchRoll(0.0, 0.0, 0.3), 0.0, 0.0},
    };
    ConfigurationParameters configuration = makeConfiguration(
        {{"ObservingParameters/RApointing", "0"}, {"ObservingParameters/DecPointing", "0"}});
    // The script holds the cases in order, so request i, the i-th call to the generator, gets the
    // angles of case i; the platform constructor itself asks for none.
    std::vector<YawPitchRoll> script;
    for (const Case& c : cases) {
        script.push_back(c.angles);
    }
    ScriptedJitter jitter(script);
    Platform platform(configuration, hdf5File, jitter);
    // Request times 0, 1, 2, … increase, so no request is refused as lying in the past.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const std::pair<double, double> pointing = platform.getPointingCoordinates(i);
        EXPECT_NEAR(pointing.first, cases[i].ra, kAngleTolerance);
        EXPECT_NEAR(pointing.second, cases[i].dec, kAngleTolerance);
    }
}

// Checks rotateYawPitchRoll on the boresight alone: yaw tips z towards −y, pitch tips it towards
// +x, each by the given angle in radians, and roll leaves it unchanged. The scripted jitter plays
// no part.
TEST_F(PlatformBehaviour, rotationsOfTheBoresight) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter;
    Platform platform(configuration, hdf5File, jitter);
    const arma::vec boresight = {0.0, 0.0, 1.0};
    for (double angle : {1e-6, 0.1, -0.7, 2.0}) {
        SCOPED_TRACE("angle " + number(angle));
        const arma::vec yawed = platform.rotateYawPitchRoll(boresight, angle, 0.0, 0.0);
        const arma::vec pitched = platform.rotateYawPitchRoll(boresight, 0.0, angle, 0.0);
        const arma::vec rolled = platform.rotateYawPitchRoll(boresight, 0.0, 0.0, angle);
        EXPECT_LT(arma::norm(yawed - arma::vec{0.0, -std::sin(angle), std::cos(angle)}),
                  kAngleTolerance);
        EXPECT_LT(arma::norm(pitched - arma::vec{std::sin(angle), 0.0, std::cos(angle)}),
                  kAngleTolerance);
        EXPECT_LT(arma::norm(rolled - boresight), kAngleTolerance);
    }
    // The order is yaw after pitch after roll: roll first turns x into y, pitch leaves y alone.
    const arma::vec xAxis = {1.0, 0.0, 0.0};
    // In the other order, pitch would first turn x into (cos 0.5, 0, −sin 0.5), and roll would
    // then give about (0, 0.878, −0.479), far from the expected y axis.
    const arma::vec turned = platform.rotateYawPitchRoll(xAxis, 0.0, 0.5, Constants::PI / 2.0);
    EXPECT_LT(arma::norm(turned - arma::vec{0.0, 1.0, 0.0}), kAngleTolerance);
}

// Moves the nominal pointing over a grid of sixteen directions, one of them near the south pole.
// With true the boresight lands on the nominal direction; with false it lands on the jittered
// current pointing.
TEST_F(PlatformBehaviour, boresightMapsOntoTheNominalOrCurrentPointing) {
    ConfigurationParameters configuration = makeConfiguration(
        {{"ObservingParameters/RApointing", "0"}, {"ObservingParameters/DecPointing", "0"}});
    ScriptedJitter jitter({YawPitchRoll(0.01, -0.02, 0.03)});
    Platform platform(configuration, hdf5File, jitter);
    arma::vec boresight = {0.0, 0.0, 1.0};
    for (double raDegrees : {0.0, 45.0, 179.0, 300.0}) {
        for (double decDegrees : {-89.0, -30.0, 0.0, 60.0}) {
            SCOPED_TRACE("(" + number(raDegrees) + ", " + number(decDegrees) + ")");
            // The third argument divides the given coordinates, so degrees divided by degrees per
            // radian give radians.
            platform.setPointingCoordinates(raDegrees, decDegrees, Constants::DEGREES_PER_RADIAN);
            const arma::vec expected = unitVector(deg2rad(raDegrees), deg2rad(decDegrees));
            const arma::vec nominal = platform.spacecraftToEquatorialCoordinates(boresight, true);
            EXPECT_LT(arma::norm(nominal - expected), kAngleTolerance);

            // After a jittered request the current pointing differs from the nominal one.
            const std::pair<double, double> current = platform.getPointingCoordinates(0.0);
            // Every iteration asks again at time 0; a request at the same time as the previous one
            // is not refused, and the single script entry is returned each time.
            const arma::vec mapped = platform.spacecraftToEquatorialCoordinates(boresight, false);
            EXPECT_LT(arma::norm(mapped - unitVector(current.first, current.second)),
                      kAngleTolerance);
            // The scripted yaw 0.01 and pitch −0.02 tilt the boresight by acos(cos 0.01 cos 0.02)
            // ≈ 0.0224 rad, so the current direction lies far more than 1e-3 from the nominal one.
            EXPECT_GT(arma::norm(mapped - expected), 1e-3);
        }
    }
}

// Nine nominal pointings, from near the south pole up to RA 359.5°, each get a fresh platform that
// replays the same script. The fourth and sixth rows are equal but follow different angles, so
// equal distances show that earlier angles leave no trace.
TEST_F(PlatformBehaviour, jitterMovesThePointingByTheYawAndPitchAngle) {
    // Yaw and pitch tilt the boresight by acos(cos yaw cos pitch) about the nominal pointing,
    // wherever that is; roll turns it about itself. The jitter never accumulates.
    const std::vector<YawPitchRoll> script = {
        YawPitchRoll(0.0, 0.0, 0.0),   YawPitchRoll(1e-5, 0.0, 0.0),
        YawPitchRoll(0.0, 2e-5, 0.0),  YawPitchRoll(3e-5, -4e-5, 0.7),
        YawPitchRoll(0.1, 0.05, -0.2), YawPitchRoll(3e-5, -4e-5, 0.7),
    };
    for (double raDegrees : {10.0, 200.0, 359.5}) {
        for (double decDegrees : {-80.0, -5.0, 45.0}) {
            SCOPED_TRACE("(" + number(raDegrees) + ", " + number(decDegrees) + ")");
            // Each platform gets a file of its own, as a second platform on one output file is
            // refused.
            HDF5File file;
            file.open(scratchName(number(raDegrees) + "_" + number(decDegrees)), false);
            ConfigurationParameters configuration =
                makeConfiguration({{"ObservingParameters/RApointing", number(raDegrees)},
                                   {"ObservingParameters/DecPointing", number(decDegrees)}});
            ScriptedJitter jitter(script);
            Platform platform(configuration, file, jitter);
            for (std::size_t i = 0; i < script.size(); ++i) {
                const std::pair<double, double> pointing = platform.getPointingCoordinates(i);
                // Only yaw and pitch enter the expected distance; for (3e-5, −4e-5) it is about
                // 5e-5 rad, whatever the roll.
                const double yaw = std::get<0>(script[i]);
                const double pitch = std::get<1>(script[i]);
                EXPECT_NEAR(angularDistance(pointing.first, pointing.second, deg2rad(raDegrees),
                                            deg2rad(decDegrees)),
                            std::acos(std::cos(yaw) * std::cos(pitch)), kAngleTolerance);
                EXPECT_GE(pointing.first, 0.0);
                EXPECT_LE(pointing.first, 2.0 * Constants::PI);
            }
        }
    }
}

// With UseJitter set to no, the generator is never asked for angles. The platform still reports
// its heartbeat interval, and requests out of time order are answered and recorded as they come.
TEST_F(PlatformBehaviour, withoutJitterEveryRequestGetsTheNominalPointing) {
    ConfigurationParameters configuration = makeConfiguration({{"Platform/UseJitter", "no"}});
    ScriptedJitter jitter({YawPitchRoll(0.1, 0.2, 0.3)});
    const double ra = deg2rad(30.0);
    const double dec = deg2rad(-40.0);
    {
        // The platform lives in an inner scope so that its destructor has written the "/ACS"
        // history before it is read back.
        Platform platform(configuration, hdf5File, jitter);
        EXPECT_EQ(platform.getHeartbeatInterval(), ScriptedJitter::kHeartbeatInterval);
        for (double time : {0.0, 10.0, 5.0, 5.0}) {
            SCOPED_TRACE("time " + number(time));
            EXPECT_EQ(platform.getPointingCoordinates(time), std::make_pair(ra, dec));
        }
    }
    EXPECT_TRUE(jitter.requestedSteps.empty());
    // All four request times are kept, including the step back to 5 and the repeat; RA and dec are
    // recorded in degrees and the angles as zeros.
    EXPECT_EQ(readHistory("/ACS", "Time"), (std::vector<double>{0.0, 10.0, 5.0, 5.0}));
    EXPECT_EQ(readHistory("/ACS", "PlatformRA"), std::vector<double>(4, rad2deg(ra)));
    EXPECT_EQ(readHistory("/ACS", "PlatformDec"), std::vector<double>(4, rad2deg(dec)));
    for (const std::string dataset : {"Yaw", "Pitch", "Roll"}) {
        EXPECT_EQ(readHistory("/ACS", dataset), std::vector<double>(4, 0.0)) << dataset;
    }
}

// Requests at 10, 5, 12 and 12. The one at 5 is answered with the pointing of time 10. The
// generator is asked for steps measured from the last accepted request, starting from time 0.
TEST_F(PlatformBehaviour, withJitterARequestIntoThePastGetsTheCurrentPointing) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter({YawPitchRoll(1e-4, 2e-4, 0.0), YawPitchRoll(-3e-4, 0.0, 0.0)});
    {
        Platform platform(configuration, hdf5File, jitter);
        const std::pair<double, double> atTen = platform.getPointingCoordinates(10.0);
        EXPECT_EQ(platform.getPointingCoordinates(5.0), atTen);
        // At 12 the second script entry gives a new pointing; the repeat at 12 asks for a step of
        // 0 and gets the last entry again, so the pointing is unchanged.
        const std::pair<double, double> atTwelve = platform.getPointingCoordinates(12.0);
        EXPECT_NE(atTwelve, atTen);
        EXPECT_EQ(platform.getPointingCoordinates(12.0), atTwelve);
    }
    // The refused request neither reached the generator nor moved the previous request time.
    EXPECT_EQ(jitter.requestedSteps, (std::vector<double>{10.0, 2.0, 0.0}));
    // The refused request is also missing from the recorded times, while the repeated request at
    // 12 is recorded twice.
    EXPECT_EQ(readHistory("/ACS", "Time"), (std::vector<double>{10.0, 12.0, 12.0}));
}

// Three requests 10 s apart: the generator sees steps 0, 10 and 10. Each recorded angle is the
// scripted one in arcseconds, stored next to the returned pointing in degrees.
TEST_F(PlatformBehaviour, acsHistoryReadBack) {
    const std::vector<YawPitchRoll> script = {YawPitchRoll(1e-5, -2e-5, 3e-5),
                                              YawPitchRoll(-4e-5, 5e-5, -6e-5),
                                              YawPitchRoll(7e-5, 8e-5, 9e-5)};
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter(script);
    std::vector<double> ra, dec;
    {
        Platform platform(configuration, hdf5File, jitter);
        for (double time : {0.0, 10.0, 20.0}) {
            const std::pair<double, double> pointing = platform.getPointingCoordinates(time);
            ra.push_back(rad2deg(pointing.first));
            dec.push_back(rad2deg(pointing.second));
        }
    }
    EXPECT_EQ(jitter.requestedSteps, (std::vector<double>{0.0, 10.0, 10.0}));
    EXPECT_EQ(readHistory("/ACS", "Time"), (std::vector<double>{0.0, 10.0, 20.0}));
    EXPECT_EQ(readHistory("/ACS", "PlatformRA"), ra);
    EXPECT_EQ(readHistory("/ACS", "PlatformDec"), dec);
    // Pairs each angle dataset with its position in the yaw, pitch, roll tuple.
    const std::vector<std::pair<std::string, int>> angleDatasets = {
        {"Yaw", 0}, {"Pitch", 1}, {"Roll", 2}};
    for (const auto& dataset : angleDatasets) {
        SCOPED_TRACE(dataset.first);
        const std::vector<double> recorded = readHistory("/ACS", dataset.first);
        ASSERT_EQ(recorded.size(), script.size());
        for (std::size_t i = 0; i < script.size(); ++i) {
            const std::array<double, 3> angles = {std::get<0>(script[i]), std::get<1>(script[i]),
                                                  std::get<2>(script[i])};
            EXPECT_DOUBLE_EQ(recorded[i], radiansToArcseconds(angles[dataset.second]));
        }
    }
}

// A second generator with the same settings and seed replays the sequence the platform gets, when
// fed the same steps 0, 10 and 10 that the platform asks for.
TEST_F(PlatformBehaviour, realJitterIsRecordedInArcseconds) {
    ConfigurationParameters configuration = makeConfiguration();
    ConfigurationParameters referenceConfiguration = makeConfiguration();
    JitterFromRedNoise jitter(configuration);
    JitterFromRedNoise reference(referenceConfiguration);
    {
        Platform platform(configuration, hdf5File, jitter);
        // The heartbeat is the jitter time scale of 100 s divided by 20.
        EXPECT_EQ(platform.getHeartbeatInterval(), 5.0);
        for (double time : {0.0, 10.0, 20.0}) {
            platform.getPointingCoordinates(time);
        }
    }
    const std::vector<double> yaw = readHistory("/ACS", "Yaw");
    const std::vector<double> roll = readHistory("/ACS", "Roll");
    ASSERT_EQ(yaw.size(), 3u);
    ASSERT_EQ(roll.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const YawPitchRoll expected = reference.getNextYawPitchRoll(i == 0 ? 0.0 : 10.0);
        EXPECT_DOUBLE_EQ(yaw[i], radiansToArcseconds(std::get<0>(expected)));
        EXPECT_DOUBLE_EQ(roll[i], radiansToArcseconds(std::get<2>(expected)));
    }
}

// A platform without requests creates the "/ACS" group but writes no datasets into it.
TEST_F(PlatformBehaviour, nothingIsWrittenWithoutRequests) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter;
    { Platform platform(configuration, hdf5File, jitter); }
    EXPECT_TRUE(hdf5File.hasGroup("/ACS"));
    EXPECT_FALSE(hdf5File.hasDataset("/ACS", "Time"));
}

// With a divisor of 1.0 the coordinates are taken as radians as they stand; request times 0 then 1
// keep the order.
TEST_F(PlatformBehaviour, setPointingCoordinatesTakesTheCallersUnits) {
    ConfigurationParameters configuration = makeConfiguration({{"Platform/UseJitter", "no"}});
    ScriptedJitter jitter;
    Platform platform(configuration, hdf5File, jitter);
    platform.setPointingCoordinates(120.0, 30.0, Constants::DEGREES_PER_RADIAN);
    EXPECT_EQ(platform.getPointingCoordinates(0.0), std::make_pair(deg2rad(120.0), deg2rad(30.0)));
    platform.setPointingCoordinates(1.5, -0.5, 1.0);
    EXPECT_EQ(platform.getPointingCoordinates(1.0), std::make_pair(1.5, -0.5));
}

// Three platforms log into one capture: one with jitter and a request into the past, one without
// jitter and with one request, and one on the fixture file with no request at all.
TEST_F(PlatformBehaviour, logsEachRequestAndTheFlush) {
    // One arcsecond in radians, so the logged yaw and pitch read 1 and −2 arcseconds.
    const double oneArcsecond = deg2rad(1.0 / kArcsecondsPerDegree);
    ConfigurationParameters withJitter = makeConfiguration();
    ConfigurationParameters withoutJitter = makeConfiguration({{"Platform/UseJitter", "no"}});
    ScriptedJitter jitter({YawPitchRoll(oneArcsecond, -2.0 * oneArcsecond, 0.0)});
    // Drops lines logged before, so the counts hold only what these three platforms log.
    clearCapturedLog();
    {
        HDF5File file;
        file.open(scratchName("withJitter"), false);
        Platform platform(withJitter, file, jitter);
        platform.getPointingCoordinates(10.0);
        platform.getPointingCoordinates(5.0);
    }
    {
        HDF5File file;
        file.open(scratchName("withoutJitter"), false);
        Platform platform(withoutJitter, file, jitter);
        platform.getPointingCoordinates(2.5);
    }
    { Platform platform(withJitter, hdf5File, jitter); }

    // Levels are padded to seven characters, the width of WARNING; each message must appear
    // exactly as often as given.
    const struct {
        const char* level;
        const char* message;
        int count;
    } expected[] = {
        {"DEBUG  ", "Platform: initialising HDF5 groups", 3},
        {"DEBUG  ",
         "Platform: At time 10.000000: (yaw, pitch, roll) = (1.000000, -2.000000, 0.000000) arcsec",
         1},
        {"WARNING",
         "Platform: getPointingCoordinates() at time before previous request: Not Implemented. "
         "Returning current pointing coordinates.",
         1},
        {"INFO   ", "Platform: Ignoring jitter, (yaw, pitch, roll) = (0.0, 0.0, 0.0", 1},
        {"DEBUG  ", "Platform: At time 2.500000: (RA, dec) = (30.000000, -40.000000)", 1},
        {"INFO   ", "Platform: Flushing output to HDf5 file.", 3},
        {"WARNING", "Platform: No ACS history to flush to HDF5 file.", 1},
    };
    for (const auto& line : expected) {
        SCOPED_TRACE(line.message);
        EXPECT_EQ(countLogged(line.level, line.message), line.count);
    }
}

// Leaving out any one of the three platform keys makes the constructor throw; each attempt gets a
// file named after the part of the key behind the slash, such as UseJitter.
TEST_F(PlatformBehaviour, everyKeyIsRequired) {
    for (const std::string key : {"Platform/UseJitter", "ObservingParameters/RApointing",
                                  "ObservingParameters/DecPointing"}) {
        SCOPED_TRACE(key);
        HDF5File file;
        file.open(scratchName(key.substr(key.find('/') + 1)), false);
        ScriptedJitter jitter;
        EXPECT_THROW(Platform(makeConfiguration({}, key), file, jitter), IllegalArgumentException);
    }
}

// Only one platform may use an output file, and a history flushed once cannot be flushed again;
// after an explicit flush the destructor neither flushes nor logs an error.
TEST_F(PlatformBehaviour, oneHistoryPerOutputFile) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter;
    {
        Platform platform(configuration, hdf5File, jitter);
        EXPECT_ANY_THROW(Platform(configuration, hdf5File, jitter));

        platform.getPointingCoordinates(0.0);
        platform.flushOutput();
        EXPECT_THROW(platform.flushOutput(), H5GroupException);
        // Clears the log just before the destructor runs, so the counts below see only its lines.
        clearCapturedLog();
    }
    // Flushed by its caller: the destructor does not write it again.
    EXPECT_EQ(countLinesStartingWith("INFO    Platform: Flushing output"), 0);
    EXPECT_EQ(countLinesStartingWith("ERROR   Platform: could not flush the ACS history"), 0);
    std::vector<double> times;
    // The file holds the single request time written by the explicit flush.
    hdf5File.readArray("/ACS", "Time", times);
    EXPECT_EQ(std::vector<double>({0.0}), times);
}

}  // namespace platform_test
