// Behaviour of the red-noise jitter generator: how it splits its time steps, its random
// engine and seeds, the decay without noise, and the arguments and keys it refuses.
// Refusals of its configuration: ConfigurationRefusalTest.cpp.
#include "Exceptions.h"
#include "JitterFromRedNoise.h"
#include "PointingSupport.h"
#include "Units.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace jitter_from_red_noise_test {

using namespace pointing_behaviour;

// Splitting a step makes the generator multiply several exp(-step/100) factors, such as three for
// 12.5 s, instead of one exp(-12.5/100), so the quiet decay can differ by rounding and is compared
// within this relative margin.
constexpr double kRelativeDecayTolerance = 1e-14;  // relative

// Independent model of the red-noise processes: the caller names the steps of every call, so a
// comparison with the generator checks how the generator splits its time steps.
class RedNoiseReference {
public:
    // The per-axis RMS goes from arcseconds to radians through degrees, and the seed keeps only
    // its low 32 bits in the cast: -1 becomes 0xFFFFFFFF, the same engine state as 4294967295.
    RedNoiseReference(std::array<double, 3> rmsArcseconds, double timeScale, long seed)
        : timeScale(timeScale), engine(static_cast<std::uint32_t>(seed)) {
        for (int axis = 0; axis < 3; ++axis) {
            rms[axis] = rmsArcseconds[axis] / kArcsecondsPerDegree / Constants::DEGREES_PER_RADIAN;
        }
    }

    // Each call builds a new distribution, so no deviate is carried from one call to the next.
    // Each step draws three deviates in yaw, pitch, roll order. For a 5 s step with a 100 s time
    // scale, the old angle is scaled by exp(-0.05) ≈ 0.951 and the noise by rms·sqrt(0.05) ≈
    // 0.224·rms.
    YawPitchRoll advance(const std::vector<double>& steps) {
        std::normal_distribution<double> distribution(0.0, 1.0);
        for (double step : steps) {
            for (int axis = 0; axis < 3; ++axis) {
                angles[axis] = angles[axis] * std::exp(-step / timeScale) +
                               rms[axis] * std::sqrt(step / timeScale) * distribution(engine);
            }
        }
        return std::make_tuple(angles[0], angles[1], angles[2]);
    }

private:
    double timeScale;
    std::array<double, 3> rms{};
    // The current yaw, pitch and roll in radians. They start at zero and are kept between calls.
    std::array<double, 3> angles{};
    // One engine lasts for the reference's whole life, so the deviates of later calls depend on
    // how many earlier calls drew.
    std::mt19937 engine;
};

TEST(JitterGeneratorBehaviour, stepsAreSplitAtTheHeartbeatInterval) {
    struct Case {
        double dt;                  // [s]
        std::vector<double> steps;  // [s], with time scale 100 s, so an interval of 5 s
    };
    // With a 5 s interval, 12.5 s splits into 5 + 5 + 2.5. A whole multiple such as 10 s leaves no
    // zero remainder step. A 0 s call is still one step.
    const std::vector<Case> cases = {
        {12.5, {5.0, 5.0, 2.5}}, {10.0, {5.0, 5.0}}, {3.0, {3.0}}, {5.0, {5.0}}, {0.0, {0.0}},
        {7.5, {5.0, 2.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("dt = " + number(c.dt));
        ConfigurationParameters configuration = makeConfiguration();
        JitterFromRedNoise generator(configuration);
        // The comparison below is exact, so these must equal the RMS, time scale and seed that
        // makeConfiguration() gives.
        RedNoiseReference reference({1.0, 2.0, 3.0}, 100.0, 1234);
        EXPECT_EQ(generator.getNextYawPitchRoll(c.dt), reference.advance(c.steps));
    }
}

TEST(JitterGeneratorBehaviour, everyCallStartsAFreshDistributionOnTheSameEngine) {
    // Odd numbers of deviates per call: a deviate held back across calls would shift the rest.
    ConfigurationParameters configuration = makeConfiguration();
    JitterFromRedNoise generator(configuration);
    RedNoiseReference reference({1.0, 2.0, 3.0}, 100.0, 1234);
    // These calls use 9, 3, 3, 6 and 3 deviates. A zero step still draws its three deviates,
    // because its noise is multiplied by sqrt(0) rather than skipped.
    const std::vector<std::pair<double, std::vector<double>>> calls = {
        {12.5, {5.0, 5.0, 2.5}}, {3.0, {3.0}}, {0.0, {0.0}}, {10.0, {5.0, 5.0}}, {2.5, {2.5}}};
    for (const auto& call : calls) {
        SCOPED_TRACE("dt = " + number(call.first));
        EXPECT_EQ(generator.getNextYawPitchRoll(call.first), reference.advance(call.second));
    }
}

// A zero step multiplies by exp(0) = 1 and adds noise times 0, so the angles stay exactly equal.
TEST(JitterGeneratorBehaviour, zeroStepKeepsTheAngles) {
    ConfigurationParameters configuration = makeConfiguration();
    JitterFromRedNoise generator(configuration);
    EXPECT_EQ(generator.getNextYawPitchRoll(0.0), YawPitchRoll(0.0, 0.0, 0.0));
    const YawPitchRoll reached = generator.getNextYawPitchRoll(12.5);
    EXPECT_NE(reached, YawPitchRoll(0.0, 0.0, 0.0));
    EXPECT_EQ(generator.getNextYawPitchRoll(0.0), reached);
}

TEST(JitterGeneratorBehaviour, withoutNoiseTheAnglesOnlyDecay) {
    ConfigurationParameters noisy = makeConfiguration();
    JitterFromRedNoise generator(noisy);
    // Twenty noisy seconds give every axis a nonzero angle, which the relative tolerance below
    // needs.
    YawPitchRoll previous = generator.getNextYawPitchRoll(20.0);

    ConfigurationParameters quiet = makeConfiguration({{"Platform/JitterYawRms", "0"},
                                                       {"Platform/JitterPitchRms", "0"},
                                                       {"Platform/JitterRollRms", "0"}});
    // The same generator is reconfigured, so its angles carry over while its RMS drops to zero.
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
            // A zero angle would make the tolerance zero and the decay check empty.
            ASSERT_NE(before[axis], 0.0);
            EXPECT_NEAR(after[axis], before[axis] * decay,
                        std::abs(before[axis]) * kRelativeDecayTolerance);
        }
        previous = current;
    }
}

TEST(JitterGeneratorBehaviour, seedsDecideTheSequenceThroughTheirLow32Bits) {
    struct Case {
        std::string seed;
        std::string otherSeed;
        bool sameSequence;
        std::string why;
    };
    // Only the low 32 bits count: 4294967303 is 2^32 + 7, and -4294967296 is 0 modulo 2^32.
    // 2147483655 differs from 7 in bit 31, so its sequence differs.
    const std::vector<Case> cases = {
        {"1234", "1234", true, "equal seeds"},
        {"7", "4294967303", true, "7 + 2^32"},
        {"-1", "4294967295", true, "both 0xFFFFFFFF in the low 32 bits"},
        {"0", "-4294967296", true, "-2^32"},
        {"7", "8", false, "neighbours"},
        {"7", "2147483655", false, "7 + 2^31"},
    };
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
            // After the first mismatch the && skips the remaining calls, since the outcome is
            // already decided.
            allEqual = allEqual &&
                       generator.getNextYawPitchRoll(dt) == otherGenerator.getNextYawPitchRoll(dt);
        }
        EXPECT_EQ(allEqual, c.sameSequence);
    }
}

TEST(JitterGeneratorBehaviour, heartbeatIsATwentiethOfTheTimeScale) {
    // Expected intervals are 5 s, 0.05 s and 0.015 s, compared within a few units in the last
    // place.
    for (double timeScale : {100.0, 1.0, 0.3}) {
        SCOPED_TRACE("time scale " + number(timeScale));
        ConfigurationParameters configuration =
            makeConfiguration({{"Platform/JitterTimeScale", number(timeScale)}});
        JitterFromRedNoise generator(configuration);
        EXPECT_DOUBLE_EQ(generator.getHeartbeatInterval(), timeScale / 20.0);
    }
}

TEST(JitterGeneratorBehaviour, refusesTimeScalesThatAreNotPositive) {
    // ".nan" is how YAML writes NaN, which must be refused along with zero and negative values.
    for (const std::string timeScale : {"0", "-5", ".nan"}) {
        SCOPED_TRACE("time scale " + timeScale);
        ConfigurationParameters configuration =
            makeConfiguration({{"Platform/JitterTimeScale", timeScale}});
        EXPECT_THROW(JitterFromRedNoise generator(configuration), IllegalArgumentException);
    }
}

TEST(JitterGeneratorBehaviour, refusesStepsThatAreNegativeOrNotFinite) {
    ConfigurationParameters configuration = makeConfiguration();
    JitterFromRedNoise generator(configuration);
    const YawPitchRoll reached = generator.getNextYawPitchRoll(7.0);
    // Even a step as small as -1e-300 is refused, along with NaN and infinity.
    for (double dt : {-1.0, -1e-300, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE("dt = " + number(dt));
        EXPECT_THROW(generator.getNextYawPitchRoll(dt), IllegalArgumentException);
    }
    // A zero step returns the angles reached before, so none of the refused calls moved them.
    EXPECT_EQ(generator.getNextYawPitchRoll(0.0), reached);
}

TEST(JitterGeneratorBehaviour, everyKeyIsRequired) {
    for (const std::string key :
         {"Platform/JitterYawRms", "Platform/JitterPitchRms", "Platform/JitterRollRms",
          "Platform/JitterTimeScale", "RandomSeeds/JitterSeed"}) {
        SCOPED_TRACE(key);
        // Each of the five keys in turn is passed as makeConfiguration's second argument, and
        // construction must throw.
        ConfigurationParameters configuration = makeConfiguration({}, key);
        EXPECT_THROW(JitterFromRedNoise generator(configuration), IllegalArgumentException);
    }
}

}  // namespace jitter_from_red_noise_test
