// Behaviour of the pointing chain: the red-noise jitter generator, the platform's attitude and
// its "/ACS" history, the telescope's mounting angles, time following and "/Telescope" history.
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "FileUtilities.h"
#include "HDF5File.h"
#include "JitterFromRedNoise.h"
#include "JitterGenerator.h"
#include "LogCapture.h"
#include "Logger.h"
#include "Platform.h"
#include "Telescope.h"
#include "Units.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Absolute tolerance for angles and for distances between unit vectors, compared in radians.
constexpr double kAngleTolerance = 1e-12;          // [rad]
// Decayed angles are compared relative to their size, since a split step multiplies several
// rounded factors.
constexpr double kRelativeDecayTolerance = 1e-14;  // relative
constexpr double kArcsecondsPerDegree = 3600.0;

using Settings = std::map<std::string, std::string>;
using YawPitchRoll = std::tuple<double, double, double>;

// Every key the jitter generator, the platform and the telescope read, with plain values.
Settings pointingSettings() {
    // The three jitter RMS values are in arcseconds, and the jitter time scale of 100 s gives a
    // heartbeat of 5 s; a drift time scale of 0 gives the telescope the largest double as its
    // heartbeat.
    return {
        {"Platform/JitterYawRms", "1.0"},
        {"Platform/JitterPitchRms", "2.0"},
        {"Platform/JitterRollRms", "3.0"},
        {"Platform/JitterTimeScale", "100"},
        {"RandomSeeds/JitterSeed", "1234"},
        {"Platform/UseJitter", "yes"},
        {"ObservingParameters/RApointing", "30"},
        {"ObservingParameters/DecPointing", "-40"},
        {"Telescope/AzimuthAngle", "0"},
        {"Telescope/TiltAngle", "0"},
        {"Telescope/LightCollectingArea", "1131"},
        {"Telescope/TransmissionEfficiency", "0.8"},
        {"Telescope/DriftYawRms", "0"},
        {"Telescope/DriftPitchRms", "0"},
        {"Telescope/DriftRollRms", "0"},
        {"Telescope/DriftTimeScale", "0"},
    };
}

// A configuration without a file holding the settings, with the overrides applied and one key
// left out if omittedKey names it.
ConfigurationParameters makeConfiguration(const Settings& overrides = {},
                                          const std::string& omittedKey = "") {
    // Overrides replace existing keys or add new ones before the omitted key is skipped, so an
    // override of the omitted key is dropped too.
    Settings settings = pointingSettings();
    for (const auto& entry : overrides) {
        settings[entry.first] = entry.second;
    }
    ConfigurationParameters configuration;
    for (const auto& entry : settings) {
        if (entry.first != omittedKey) {
            configuration.setParameter(entry.first, entry.second);
        }
    }
    return configuration;
}

// Seventeen significant digits let every double round-trip through text, so a configured value
// such as 359.5 is read back exactly and scratch names made from different values stay distinct.
std::string number(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

// Cartesian unit vector for RA and dec in radians: x points towards (0, 0), y towards RA π/2 on
// the equator and z towards the north pole.
arma::vec unitVector(double ra, double dec) {
    return {std::cos(ra) * std::cos(dec), std::sin(ra) * std::cos(dec), std::sin(dec)};
}

// Great-circle distance [rad], well conditioned also for tiny and near-antipodal angles.
double angularDistance(double ra1, double dec1, double ra2, double dec2) {
    const arma::vec a = unitVector(ra1, dec1);
    const arma::vec b = unitVector(ra2, dec2);
    // acos of the dot product would err by about 1e-16 / θ near zero, which is already 1e-11 rad
    // at θ = 1e-5 and above kAngleTolerance; atan2 keeps the error relative to the angle.
    return std::atan2(arma::norm(arma::cross(a, b)), arma::dot(a, b));
}

// Radians to arcseconds through degrees: 1e-5 rad becomes about 2.06 arcseconds.
double radiansToArcseconds(double radians) { return rad2deg(radians) * kArcsecondsPerDegree; }

int countLinesStartingWith(const std::string& prefix) {
    const std::vector<std::string> lines = capturedLines();
    // A line shorter than the prefix compares unequal and is not counted.
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.compare(0, prefix.size(), prefix) == 0;
    }));
}

// Independent model of the red-noise processes: the caller names the steps of every call, so a
// comparison with the generator checks how the generator splits its time steps.
class RedNoiseReference {
public:
    // Converts the RMS from arcseconds to radians, so 1 arcsec becomes 1 / 3600 / 57.2958 ≈
    // 4.85e-6 rad. The seed is cut to its low 32 bits before it seeds the Mersenne Twister.
    RedNoiseReference(std::array<double, 3> rmsArcseconds, double timeScale, long seed)
        : timeScale(timeScale), engine(static_cast<std::uint32_t>(seed)) {
        for (int axis = 0; axis < 3; ++axis) {
            rms[axis] = rmsArcseconds[axis] / kArcsecondsPerDegree / Constants::DEGREES_PER_RADIAN;
        }
    }

    YawPitchRoll advance(const std::vector<double>& steps) {
        // A new standard normal distribution per call means that no deviate kept from an earlier
        // call is used, while the engine carries on from where it stopped.
        std::normal_distribution<double> distribution(0.0, 1.0);
        for (double step : steps) {
            for (int axis = 0; axis < 3; ++axis) {
                // Each step decays every angle by exp(−step / timeScale) and adds rms · sqrt(step
                // / timeScale) times a standard normal deviate, drawn yaw, pitch, roll in order. A
                // 5 s step on a 100 s time scale decays by about 0.951 and scales the noise by
                // about 0.224. A zero step keeps the angles but still draws three deviates.
                angles[axis] = angles[axis] * std::exp(-step / timeScale) +
                               rms[axis] * std::sqrt(step / timeScale) * distribution(engine);
            }
        }
        return std::make_tuple(angles[0], angles[1], angles[2]);
    }

private:
    double timeScale;
    std::array<double, 3> rms{};
    // Start at zero, matching the zero angles the generator returns for a first zero step.
    std::array<double, 3> angles{};
    std::mt19937 engine;
};

// A jitter generator that returns scripted angles (the last one repeatedly) and records the
// time steps it was asked for.
class ScriptedJitter : public JitterGenerator {
public:
    explicit ScriptedJitter(std::vector<YawPitchRoll> script = {YawPitchRoll(0.0, 0.0, 0.0)})
        : script(script) {}

    double getHeartbeatInterval() override { return kHeartbeatInterval; }

    YawPitchRoll getNextYawPitchRoll(double dt) override {
        // Call n gets script entry n, and every call after the end gets the last entry. The step
        // is recorded after the entry is chosen, so the count before the call serves as the index.
        const YawPitchRoll angles = script[std::min(requestedSteps.size(), script.size() - 1)];
        requestedSteps.push_back(dt);
        return angles;
    }

    // 42 s differs from the 5 s heartbeat of the configured red-noise generator, so a test can
    // tell which interval the platform passes on.
    static constexpr double kHeartbeatInterval = 42.0;  // [s]
    std::vector<YawPitchRoll> script;
    std::vector<double> requestedSteps;  // [s]
};

// Gives each test its own scratch HDF5 files, named after the test, and deletes them afterwards.
class PointingBehaviour : public testing::Test {
protected:
    void SetUp() override {
        // Registering the name also schedules the file's removal in TearDown; the removal below
        // makes the open start from an absent file.
        const std::string name = scratchName("output");
        FileUtilities::remove(name);  // left behind by an interrupted run
        hdf5File.open(name, false);
    }

    void TearDown() override {
        // Closes the file before the removal loop, which deletes every registered name, including
        // files the test opened itself.
        hdf5File.close();
        for (const std::string& name : scratchNames) {
            FileUtilities::remove(name);
        }
    }

    std::string scratchName(const std::string& tag) {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name make the names unique per test. A name is registered even if no file
        // is ever created with it.
        const std::string name = std::string("pointingBehaviour_") + test->test_suite_name() + "_" +
                                 test->name() + "_" + tag + ".hdf5";
        scratchNames.push_back(name);
        return name;
    }

    // Reads a dataset written when a platform or telescope on the fixture file flushed its
    // history, which is why the tests destroy those objects in an inner scope first.
    std::vector<double> readHistory(const std::string& group, const std::string& dataset) {
        std::vector<double> values;
        hdf5File.readArray(group, dataset, values);
        return values;
    }

    HDF5File hdf5File;

private:
    std::vector<std::string> scratchNames;
};

// ---------------------------------------------------------------------------------------------
// Jitter generator

TEST(JitterGeneratorBehaviour, stepsAreSplitAtTheHeartbeatInterval) {
    struct Case {
        double dt;                  // [s]
        std::vector<double> steps;  // [s], with time scale 100 s, so an interval of 5 s
    };
    const std::vector<Case> cases = {
        {12.5, {5.0, 5.0, 2.5}}, {10.0, {5.0, 5.0}}, {3.0, {3.0}}, {5.0, {5.0}}, {0.0, {0.0}},
        {7.5, {5.0, 2.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("dt = " + number(c.dt));
        ConfigurationParameters configuration = makeConfiguration();
        JitterFromRedNoise generator(configuration);
        // The reference is given the values of pointingSettings by hand: RMS 1, 2 and 3 arcsec,
        // time scale 100 s, seed 1234.
        RedNoiseReference reference({1.0, 2.0, 3.0}, 100.0, 1234);
        EXPECT_EQ(generator.getNextYawPitchRoll(c.dt), reference.advance(c.steps));
    }
}

// The calls share one generator and one reference, so the state of each carries into the next
// call.
TEST(JitterGeneratorBehaviour, everyCallStartsAFreshDistributionOnTheSameEngine) {
    // Odd numbers of deviates per call: a deviate held back across calls would shift the rest.
    ConfigurationParameters configuration = makeConfiguration();
    JitterFromRedNoise generator(configuration);
    RedNoiseReference reference({1.0, 2.0, 3.0}, 100.0, 1234);
    // The calls have 3, 1, 1, 2 and 1 steps, so they draw 9, 3, 3, 6 and 3 deviates.
    const std::vector<std::pair<double, std::vector<double>>> calls = {
        {12.5, {5.0, 5.0, 2.5}}, {3.0, {3.0}}, {0.0, {0.0}}, {10.0, {5.0, 5.0}}, {2.5, {2.5}}};
    for (const auto& call : calls) {
        SCOPED_TRACE("dt = " + number(call.first));
        EXPECT_EQ(generator.getNextYawPitchRoll(call.first), reference.advance(call.second));
    }
}

// From zero angles, a zero step stays at zero. After 12.5 s the angles have moved, and a further
// zero step returns them unchanged.
TEST(JitterGeneratorBehaviour, zeroStepKeepsTheAngles) {
    ConfigurationParameters configuration = makeConfiguration();
    JitterFromRedNoise generator(configuration);
    EXPECT_EQ(generator.getNextYawPitchRoll(0.0), YawPitchRoll(0.0, 0.0, 0.0));
    const YawPitchRoll reached = generator.getNextYawPitchRoll(12.5);
    EXPECT_NE(reached, YawPitchRoll(0.0, 0.0, 0.0));
    EXPECT_EQ(generator.getNextYawPitchRoll(0.0), reached);
}

// Twenty seconds of noise give non-zero angles. After reconfiguring with zero RMS, each call only
// multiplies them by exp(−dt / 100), for example 0.670 for 40 s and exactly 1 for 0 s.
TEST(JitterGeneratorBehaviour, withoutNoiseTheAnglesOnlyDecay) {
    ConfigurationParameters noisy = makeConfiguration();
    JitterFromRedNoise generator(noisy);
    YawPitchRoll previous = generator.getNextYawPitchRoll(20.0);

    ConfigurationParameters quiet = makeConfiguration({{"Platform/JitterYawRms", "0"},
                                                       {"Platform/JitterPitchRms", "0"},
                                                       {"Platform/JitterRollRms", "0"}});
    // configure keeps the angles reached so far, and the quiet configuration keeps the 100 s time
    // scale.
    generator.configure(quiet);
    for (double dt : {12.5, 3.0, 0.0, 40.0, 0.25}) {
        SCOPED_TRACE("dt = " + number(dt));
        const double decay = std::exp(-dt / 100.0);
        const YawPitchRoll current = generator.getNextYawPitchRoll(dt);
        const std::array<double, 3> before = {std::get<0>(previous), std::get<1>(previous),
                                              std::get<2>(previous)};
        const std::array<double, 3> after = {std::get<0>(current), std::get<1>(current),
                                             std::get<2>(current)};
        for (int axis = 0; axis < 3; ++axis) {
            // A zero angle would make the relative check trivially true.
            ASSERT_NE(before[axis], 0.0);
            // A split step multiplies several factors, such as exp(−0.05)·exp(−0.05)·exp(−0.025)
            // for 12.5 s, which equals exp(−0.125) only up to rounding.
            EXPECT_NEAR(after[axis], before[axis] * decay,
                        std::abs(before[axis]) * kRelativeDecayTolerance);
        }
        previous = current;
    }
}

// Seeds that agree in their low 32 bits must give the same angles for all four calls; seeds that
// differ there must give different angles at least once.
TEST(JitterGeneratorBehaviour, seedsDecideTheSequenceThroughTheirLow32Bits) {
    struct Case {
        std::string seed;
        std::string otherSeed;
        bool sameSequence;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"1234", "1234", true, "equal seeds"},
        {"7", "4294967303", true, "7 + 2^32"},
        {"-1", "4294967295", true, "both 0xFFFFFFFF in the low 32 bits"},
        {"0", "-4294967296", true, "-2^32"},
        {"7", "8", false, "neighbours"},
        {"7", "2147483655", false, "7 + 2^31"},
    };
    // The steps mix split, zero and long steps; 100 s is split into twenty 5 s steps.
    const std::vector<double> steps = {12.5, 0.0, 3.0, 100.0};
    for (const Case& c : cases) {
        SCOPED_TRACE("seeds " + c.seed + " and " + c.otherSeed + ": " + c.why);
        ConfigurationParameters first = makeConfiguration({{"RandomSeeds/JitterSeed", c.seed}});
        ConfigurationParameters second =
            makeConfiguration({{"RandomSeeds/JitterSeed", c.otherSeed}});
        JitterFromRedNoise generator(first);
        JitterFromRedNoise otherGenerator(second);
        bool allEqual = true;
        for (double dt : steps) {
            // Once a pair differs, the && skips the remaining calls, as the result is already
            // decided.
            allEqual = allEqual &&
                       generator.getNextYawPitchRoll(dt) == otherGenerator.getNextYawPitchRoll(dt);
        }
        EXPECT_EQ(allEqual, c.sameSequence);
    }
}

// Each time scale is checked on a fresh generator; 0.3 / 20 = 0.015 is not exact in binary, hence
// the near-equality check.
TEST(JitterGeneratorBehaviour, heartbeatIsATwentiethOfTheTimeScale) {
    for (double timeScale : {100.0, 1.0, 0.3}) {
        SCOPED_TRACE("time scale " + number(timeScale));
        ConfigurationParameters configuration =
            makeConfiguration({{"Platform/JitterTimeScale", number(timeScale)}});
        JitterFromRedNoise generator(configuration);
        EXPECT_DOUBLE_EQ(generator.getHeartbeatInterval(), timeScale / 20.0);
    }
}

// Time scales 0, −5 and .nan are each refused when the generator is constructed.
TEST(JitterGeneratorBehaviour, refusesTimeScalesThatAreNotPositive) {
    for (const std::string timeScale : {"0", "-5", ".nan"}) {
        SCOPED_TRACE("time scale " + timeScale);
        ConfigurationParameters configuration =
            makeConfiguration({{"Platform/JitterTimeScale", timeScale}});
        EXPECT_THROW(JitterFromRedNoise generator(configuration), IllegalArgumentException);
    }
}

// First reaches non-zero angles. Negative steps down to −1e-300, NaN and infinity each throw, and
// a final zero step shows that the angles reached before are unchanged.
TEST(JitterGeneratorBehaviour, refusesStepsThatAreNegativeOrNotFinite) {
    ConfigurationParameters configuration = makeConfiguration();
    JitterFromRedNoise generator(configuration);
    const YawPitchRoll reached = generator.getNextYawPitchRoll(7.0);
    for (double dt : {-1.0, -1e-300, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE("dt = " + number(dt));
        EXPECT_THROW(generator.getNextYawPitchRoll(dt), IllegalArgumentException);
    }
    EXPECT_EQ(generator.getNextYawPitchRoll(0.0), reached);
}

// Leaving out any one of the five keys the generator reads makes its constructor throw.
TEST(JitterGeneratorBehaviour, everyKeyIsRequired) {
    for (const std::string key :
         {"Platform/JitterYawRms", "Platform/JitterPitchRms", "Platform/JitterRollRms",
          "Platform/JitterTimeScale", "RandomSeeds/JitterSeed"}) {
        SCOPED_TRACE(key);
        ConfigurationParameters configuration = makeConfiguration({}, key);
        EXPECT_THROW(JitterFromRedNoise generator(configuration), IllegalArgumentException);
    }
}

// ---------------------------------------------------------------------------------------------
// Platform

using PlatformBehaviour = PointingBehaviour;

// Puts the nominal pointing at the origin and replays one angle per request. Yaw and pitch move RA
// and dec by minus the angle, with a negative RA wrapped to just under 2π, while roll alone
// changes nothing.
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
    // Script entry i answers request i, since the platform constructor makes no request of its
    // own.
    std::vector<YawPitchRoll> script;
    for (const Case& c : cases) {
        script.push_back(c.angles);
    }
    ScriptedJitter jitter(script);
    Platform platform(configuration, hdf5File, jitter);
    // Times 0 to 4 rise, so every request reaches the generator.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const std::pair<double, double> pointing = platform.getPointingCoordinates(i);
        EXPECT_NEAR(pointing.first, cases[i].ra, kAngleTolerance);
        EXPECT_NEAR(pointing.second, cases[i].dec, kAngleTolerance);
    }
}

// Rotations do not depend on the jitter generator. At each angle, yaw alone takes z to (0, −sin,
// cos), pitch alone takes it to (sin, 0, cos), and roll alone leaves it.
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
    // Pitch first would give about (0, 0.878, −0.479) instead, so this check fixes the order of
    // the three rotations.
    const arma::vec turned = platform.rotateYawPitchRoll(xAxis, 0.0, 0.5, Constants::PI / 2.0);
    EXPECT_LT(arma::norm(turned - arma::vec{0.0, 1.0, 0.0}), kAngleTolerance);
}

// For each of sixteen nominal pointings, the boresight maps onto the nominal direction when that
// is asked for, and onto the jittered current pointing otherwise.
TEST_F(PlatformBehaviour, boresightMapsOntoTheNominalOrCurrentPointing) {
    ConfigurationParameters configuration = makeConfiguration(
        {{"ObservingParameters/RApointing", "0"}, {"ObservingParameters/DecPointing", "0"}});
    ScriptedJitter jitter({YawPitchRoll(0.01, -0.02, 0.03)});
    Platform platform(configuration, hdf5File, jitter);
    arma::vec boresight = {0.0, 0.0, 1.0};
    for (double raDegrees : {0.0, 45.0, 179.0, 300.0}) {
        for (double decDegrees : {-89.0, -30.0, 0.0, 60.0}) {
            SCOPED_TRACE("(" + number(raDegrees) + ", " + number(decDegrees) + ")");
            // Coordinates are divided by the third argument, turning degrees into radians.
            platform.setPointingCoordinates(raDegrees, decDegrees, Constants::DEGREES_PER_RADIAN);
            const arma::vec expected = unitVector(deg2rad(raDegrees), deg2rad(decDegrees));
            const arma::vec nominal = platform.spacecraftToEquatorialCoordinates(boresight, true);
            EXPECT_LT(arma::norm(nominal - expected), kAngleTolerance);

            // After a jittered request the current pointing differs from the nominal one.
            const std::pair<double, double> current = platform.getPointingCoordinates(0.0);
            // Requests at the repeated time 0 are accepted, and the one-entry script returns the
            // same angles each time.
            const arma::vec mapped = platform.spacecraftToEquatorialCoordinates(boresight, false);
            EXPECT_LT(arma::norm(mapped - unitVector(current.first, current.second)),
                      kAngleTolerance);
            // The scripted tilt of about 0.0224 rad keeps the current direction well beyond 1e-3
            // of the nominal one.
            EXPECT_GT(arma::norm(mapped - expected), 1e-3);
        }
    }
}

// Each of nine nominal pointings gets a fresh file, platform and script; the equal fourth and
// sixth rows check the same distance before and after a larger tilt.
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
            HDF5File file;
            // A second platform on one file is refused, so each pointing needs its own file.
            file.open(scratchName(number(raDegrees) + "_" + number(decDegrees)), false);
            ConfigurationParameters configuration =
                makeConfiguration({{"ObservingParameters/RApointing", number(raDegrees)},
                                   {"ObservingParameters/DecPointing", number(decDegrees)}});
            ScriptedJitter jitter(script);
            Platform platform(configuration, file, jitter);
            for (std::size_t i = 0; i < script.size(); ++i) {
                const std::pair<double, double> pointing = platform.getPointingCoordinates(i);
                // For yaw 0.1 and pitch 0.05 the expected distance is acos(cos 0.1 · cos 0.05) ≈
                // 0.112 rad.
                const double yaw = std::get<0>(script[i]);
                const double pitch = std::get<1>(script[i]);
                EXPECT_NEAR(angularDistance(pointing.first, pointing.second, deg2rad(raDegrees),
                                            deg2rad(decDegrees)),
                            std::acos(std::cos(yaw) * std::cos(pitch)), kAngleTolerance);
                // The returned RA stays within [0, 2π], also for a nominal RA of 359.5°.
                EXPECT_GE(pointing.first, 0.0);
                EXPECT_LE(pointing.first, 2.0 * Constants::PI);
            }
        }
    }
}

// Without jitter, each request gets the configured 30°, −40° in radians, whatever its time, and
// the scripted angles are never used.
TEST_F(PlatformBehaviour, withoutJitterEveryRequestGetsTheNominalPointing) {
    ConfigurationParameters configuration = makeConfiguration({{"Platform/UseJitter", "no"}});
    ScriptedJitter jitter({YawPitchRoll(0.1, 0.2, 0.3)});
    const double ra = deg2rad(30.0);
    const double dec = deg2rad(-40.0);
    {
        Platform platform(configuration, hdf5File, jitter);
        // The heartbeat still comes from the generator, even though the generator is never asked
        // for angles.
        EXPECT_EQ(platform.getHeartbeatInterval(), ScriptedJitter::kHeartbeatInterval);
        for (double time : {0.0, 10.0, 5.0, 5.0}) {
            SCOPED_TRACE("time " + number(time));
            EXPECT_EQ(platform.getPointingCoordinates(time), std::make_pair(ra, dec));
        }
    }
    EXPECT_TRUE(jitter.requestedSteps.empty());
    // Times are recorded as requested, out of order and repeated, with RA and dec in degrees and
    // zero angles.
    EXPECT_EQ(readHistory("/ACS", "Time"), (std::vector<double>{0.0, 10.0, 5.0, 5.0}));
    EXPECT_EQ(readHistory("/ACS", "PlatformRA"), std::vector<double>(4, rad2deg(ra)));
    EXPECT_EQ(readHistory("/ACS", "PlatformDec"), std::vector<double>(4, rad2deg(dec)));
    for (const std::string dataset : {"Yaw", "Pitch", "Roll"}) {
        EXPECT_EQ(readHistory("/ACS", dataset), std::vector<double>(4, 0.0)) << dataset;
    }
}

// Of the requests at 10, 5, 12 and 12, the one at 5 gets the pointing of time 10. The generator is
// asked for a step of 10 from time 0, then 2 from time 10, then 0.
TEST_F(PlatformBehaviour, withJitterARequestIntoThePastGetsTheCurrentPointing) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter({YawPitchRoll(1e-4, 2e-4, 0.0), YawPitchRoll(-3e-4, 0.0, 0.0)});
    {
        Platform platform(configuration, hdf5File, jitter);
        const std::pair<double, double> atTen = platform.getPointingCoordinates(10.0);
        EXPECT_EQ(platform.getPointingCoordinates(5.0), atTen);
        const std::pair<double, double> atTwelve = platform.getPointingCoordinates(12.0);
        // The request at 12 uses the second script entry, so the pointing changes; the repeat at
        // 12 returns that last entry again.
        EXPECT_NE(atTwelve, atTen);
        EXPECT_EQ(platform.getPointingCoordinates(12.0), atTwelve);
    }
    // The refused request neither reached the generator nor moved the previous request time.
    EXPECT_EQ(jitter.requestedSteps, (std::vector<double>{10.0, 2.0, 0.0}));
    // The refused time 5 is not in the history, while the repeated 12 is.
    EXPECT_EQ(readHistory("/ACS", "Time"), (std::vector<double>{10.0, 12.0, 12.0}));
}

// Angles are recorded in arcseconds, and RA and dec in degrees. The RA and dec read back must
// equal exactly the returned values, converted here the same way.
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
    // Steps are measured from the previous request, starting at time 0.
    EXPECT_EQ(jitter.requestedSteps, (std::vector<double>{0.0, 10.0, 10.0}));
    EXPECT_EQ(readHistory("/ACS", "Time"), (std::vector<double>{0.0, 10.0, 20.0}));
    EXPECT_EQ(readHistory("/ACS", "PlatformRA"), ra);
    EXPECT_EQ(readHistory("/ACS", "PlatformDec"), dec);
    // Index of each dataset's angle in the yaw, pitch, roll tuple.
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

// The reference generator has its own configuration with the same seed, so when fed the platform's
// steps 0, 10 and 10 it yields the same angles.
TEST_F(PlatformBehaviour, realJitterIsRecordedInArcseconds) {
    ConfigurationParameters configuration = makeConfiguration();
    ConfigurationParameters referenceConfiguration = makeConfiguration();
    JitterFromRedNoise jitter(configuration);
    JitterFromRedNoise reference(referenceConfiguration);
    {
        Platform platform(configuration, hdf5File, jitter);
        // 5 s is the 100 s jitter time scale divided by 20.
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

// Without requests, the destructor leaves "/ACS" without a Time dataset.
TEST_F(PlatformBehaviour, nothingIsWrittenWithoutRequests) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter;
    { Platform platform(configuration, hdf5File, jitter); }
    EXPECT_TRUE(hdf5File.hasGroup("/ACS"));
    EXPECT_FALSE(hdf5File.hasDataset("/ACS", "Time"));
}

// The third argument divides the coordinates: degrees per radian for degrees, 1.0 for radians.
TEST_F(PlatformBehaviour, setPointingCoordinatesTakesTheCallersUnits) {
    ConfigurationParameters configuration = makeConfiguration({{"Platform/UseJitter", "no"}});
    ScriptedJitter jitter;
    Platform platform(configuration, hdf5File, jitter);
    platform.setPointingCoordinates(120.0, 30.0, Constants::DEGREES_PER_RADIAN);
    EXPECT_EQ(platform.getPointingCoordinates(0.0), std::make_pair(deg2rad(120.0), deg2rad(30.0)));
    platform.setPointingCoordinates(1.5, -0.5, 1.0);
    EXPECT_EQ(platform.getPointingCoordinates(1.0), std::make_pair(1.5, -0.5));
}

// Three platforms share one capture: one with jitter and a request into the past, one without
// jitter and with one request, and one on the fixture file with no request. Every line is counted
// over all three.
TEST_F(PlatformBehaviour, logsEachRequestAndTheFlush) {
    // One arcsecond in radians, logged back as 1 and −2 arcseconds with six decimals.
    const double oneArcsecond = deg2rad(1.0 / kArcsecondsPerDegree);
    ConfigurationParameters withJitter = makeConfiguration();
    ConfigurationParameters withoutJitter = makeConfiguration({{"Platform/UseJitter", "no"}});
    ScriptedJitter jitter({YawPitchRoll(oneArcsecond, -2.0 * oneArcsecond, 0.0)});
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

    // Levels are padded to the seven characters of WARNING.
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

// Omitting any one of UseJitter, RApointing or DecPointing makes the constructor throw; each
// attempt gets a file named after the part of the key behind the slash.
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

// A second platform on the same file throws, and a second flush of a flushed history throws
// H5GroupException.
TEST_F(PlatformBehaviour, oneHistoryPerOutputFile) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter;
    {
        Platform platform(configuration, hdf5File, jitter);
        EXPECT_ANY_THROW(Platform(configuration, hdf5File, jitter));

        platform.getPointingCoordinates(0.0);
        platform.flushOutput();
        EXPECT_THROW(platform.flushOutput(), H5GroupException);
        // Clearing the log right before the destructor leaves only its lines for the count below.
        clearCapturedLog();
    }
    // The destructor's own flush fails the same way; it is logged, not thrown.
    EXPECT_EQ(countLinesStartingWith("ERROR   Platform: could not flush the ACS history"), 1);
}

// ---------------------------------------------------------------------------------------------
// Telescope

using TelescopeBehaviour = PointingBehaviour;

// Platform at RA 0, dec 0 without jitter, with a 10° tilt. Azimuth 0 points to dec −10°, 90 to RA
// 10°, 180 to dec 10°, and 270 to RA 350°, the wrapped −10°.
TEST_F(TelescopeBehaviour, tiltAndAzimuthFromTheOrigin) {
    struct Case {
        double azimuth;  // [deg]
        double ra;       // [deg]
        double dec;      // [deg]
    };
    const std::vector<Case> cases = {
        {0.0, 0.0, -10.0}, {90.0, 10.0, 0.0}, {180.0, 0.0, 10.0}, {270.0, 350.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("azimuth " + number(c.azimuth));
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
        // The telescope takes its pointing from the platform at time 0 when it is constructed, so
        // the pointing can be read without an update.
        Telescope telescope(configuration, file, platform);
        const std::pair<double, double> pointing = telescope.getCurrentPointingCoordinates();
        EXPECT_LT(angularDistance(pointing.first, pointing.second, deg2rad(c.ra), deg2rad(c.dec)),
                  kAngleTolerance);
        EXPECT_GE(pointing.first, 0.0);
        EXPECT_LE(pointing.first, 2.0 * Constants::PI);
    }
}

// Over five azimuths, four tilts and five platform pointings given in radians, the telescope must
// point exactly the tilt away from the platform.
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
                // The pole guard keeps dec − tilt above −1.5 rad. For dec −1.2 and a 30° tilt, the
                // result −1.72 would pass beyond −π/2, where the meridian shift no longer holds
                // for RA and dec.
                if (azimuthDegrees == 0.0 && tiltDegrees > 0.0 && p.second - tilt > -1.5) {
                    // Azimuth 0 tilts towards the south along the meridian.
                    EXPECT_NEAR(pointing.second, p.second - tilt, kAngleTolerance);
                    // RA is compared on the equator through angularDistance, so 0 and 2π count as
                    // equal.
                    EXPECT_LT(angularDistance(pointing.first, 0.0, p.first, 0.0), kAngleTolerance);
                }
            }
        }
    }
}

// A drift time scale of 0 gives the largest double as heartbeat; otherwise the heartbeat is a
// twentieth of the drift time scale, so 100 gives 5 and 1 gives 0.05.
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
    // The area configured as 1131 is returned scaled by 1e-4, as 0.1131, and is compared with a
    // tolerance; the efficiency comes back unchanged.
    EXPECT_DOUBLE_EQ(telescope.getLightCollectingArea(), 0.1131);
    EXPECT_EQ(telescope.getTransmissionEfficiency(), 0.8);
}

// Updates at 0, 0, 10, 10 and 20 with a 2° tilt; repeated times neither ask the platform again nor
// add a record.
TEST_F(TelescopeBehaviour, updatesAtRepeatedTimesAreRecordedOnce) {
    ConfigurationParameters configuration = makeConfiguration({{"Telescope/TiltAngle", "2"}});
    ScriptedJitter jitter({YawPitchRoll(1e-4, 0.0, 0.0), YawPitchRoll(0.0, 2e-4, 0.0),
                           YawPitchRoll(-1e-4, -1e-4, 0.0)});
    std::vector<double> times, ra, dec;
    {
        Platform platform(configuration, hdf5File, jitter);
        Telescope telescope(configuration, hdf5File, platform);
        // The loop keeps the pointing of the first update at each time, the same rule the history
        // follows.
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
    // Both histories hold the three distinct times.
    EXPECT_EQ(readHistory("/ACS", "Time"), (std::vector<double>{0.0, 10.0, 20.0}));
    EXPECT_EQ(readHistory("/Telescope", "Time"), (std::vector<double>{0.0, 10.0, 20.0}));
    EXPECT_EQ(readHistory("/Telescope", "TelescopeRA"), ra);
    EXPECT_EQ(readHistory("/Telescope", "TelescopeDec"), dec);

    // Each recorded telescope pointing follows the platform pointing of the same time.
    const std::vector<double> platformRA = readHistory("/ACS", "PlatformRA");
    const std::vector<double> platformDec = readHistory("/ACS", "PlatformDec");
    ASSERT_EQ(platformRA.size(), ra.size());
    for (std::size_t i = 0; i < ra.size(); ++i) {
        // Each recorded telescope pointing lies 2° from the platform pointing of the same row, so
        // the two histories stay aligned.
        EXPECT_NEAR(angularDistance(deg2rad(ra[i]), deg2rad(dec[i]), deg2rad(platformRA[i]),
                                    deg2rad(platformDec[i])),
                    deg2rad(2.0), kAngleTolerance);
    }
}

// Registering the name in the test process lets TearDown remove the file that the child process
// creates.
TEST_F(TelescopeBehaviour, updateIntoThePastEndsTheProcess) {
    const std::string deathFile = scratchName("death");
    // The child sends error lines to standard error, where the expected message is matched, and
    // must exit with code 1 after the update back to 5.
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

// Without updates the telescope writes only its group.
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

// Two telescopes without jitter: one updated at 0, 12.5 and 12.5, and one never updated.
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

    // The line at 12.5 s is counted twice, once per update call, though only one record is kept;
    // the constructors' requests at 0 add no such line, as only one line at time 0 is allowed.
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

// The platform gets the complete configuration, so the throw for each missing telescope key comes
// from the Telescope constructor.
TEST_F(TelescopeBehaviour, everyKeyIsRequired) {
    for (const std::string key :
         {"Telescope/AzimuthAngle", "Telescope/TiltAngle", "Telescope/LightCollectingArea",
          "Telescope/TransmissionEfficiency", "Telescope/DriftYawRms", "Telescope/DriftPitchRms",
          "Telescope/DriftRollRms", "Telescope/DriftTimeScale"}) {
        SCOPED_TRACE(key);
        HDF5File file;
        file.open(scratchName(key.substr(key.find('/') + 1)), false);
        ConfigurationParameters complete = makeConfiguration();
        ConfigurationParameters incomplete = makeConfiguration({}, key);
        ScriptedJitter jitter;
        Platform platform(complete, file, jitter);
        EXPECT_THROW(Telescope(incomplete, file, platform), IllegalArgumentException);
    }
}

// The platform outlives the inner scope and is shared with the refused second telescope.
TEST_F(TelescopeBehaviour, oneHistoryPerOutputFile) {
    ConfigurationParameters configuration = makeConfiguration();
    ScriptedJitter jitter;
    Platform platform(configuration, hdf5File, jitter);
    {
        Telescope telescope(configuration, hdf5File, platform);
        // A second telescope on the same file throws.
        EXPECT_ANY_THROW(Telescope(configuration, hdf5File, platform));

        telescope.updatePointingCoordinates(1.0);
        telescope.flushOutput();
        EXPECT_THROW(telescope.flushOutput(), H5GroupException);
        // Clearing the log last leaves only the destructor's lines for the check below.
        clearCapturedLog();
    }
    // The destructor's own flush fails the same way; it is logged, not thrown.
    EXPECT_EQ(countLinesStartingWith("ERROR   Telescope: could not flush the pointing history"), 1);
}

}  // namespace
