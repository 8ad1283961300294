/*
 * Reads the jitter amplitudes, the time scale and the seed from the configuration. Each request
 * then advances three Ornstein-Uhlenbeck angles over the requested interval, in steps of at most a
 * twentieth of the time scale. getNextYawPitchRoll validates dt and checks that the step count is
 * feasible, then calls advanceOneStep once per full step and once more for the remainder. The
 * angles and the engine persist between calls, so each result continues from the last.
 */
#include "JitterFromRedNoise.h"

#include "ConfigurationChecks.h"
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "Units.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

namespace checks = ConfigurationChecks;

const std::string kOwner = "JitterFromRedNoise";

}  // namespace

JitterFromRedNoise::JitterFromRedNoise(ConfigurationParameters& configuration)
    : yawRms(0.0),
      pitchRms(0.0),
      rollRms(0.0),
      timeScale(0.0),
      yaw(0.0),
      pitch(0.0),
      roll(0.0),
      jitterHeartbeatInterval(0.0),
      seed(0),
      randomEngine(),
      normalDistribution(0.0, 1.0) {
    // configure() runs before seeding, so the engine is seeded with the value just read from the
    // configuration.
    configure(configuration);

    // Only the low 32 bits seed the 32-bit engine, so seeds 2^32 apart give the same sequence.
    randomEngine.seed(static_cast<std::uint32_t>(seed));
    // Replaces the template distribution with a fresh one, so that it holds no cached deviate
    // before the first call.
    normalDistribution = std::normal_distribution<double>(0.0, 1.0);
}

JitterFromRedNoise::~JitterFromRedNoise() {}

double JitterFromRedNoise::getHeartbeatInterval() { return jitterHeartbeatInterval; }

void JitterFromRedNoise::configure(ConfigurationParameters& configuration) {
    // Amplitudes are read in arcseconds and stored in radians.
    yawRms = arcsec2rad(checks::getFiniteDouble(configuration, kOwner, "Platform/JitterYawRms"));
    pitchRms =
        arcsec2rad(checks::getFiniteDouble(configuration, kOwner, "Platform/JitterPitchRms"));
    rollRms = arcsec2rad(checks::getFiniteDouble(configuration, kOwner, "Platform/JitterRollRms"));
    // The update divides by the time scale, and a zero step interval would never cover a step.
    timeScale = checks::getDoubleWithin(configuration, kOwner, "Platform/JitterTimeScale",
                                        std::numeric_limits<double>::denorm_min(),
                                        std::numeric_limits<double>::max(), "positive and finite");
    seed = configuration.getLong("RandomSeeds/JitterSeed");
    // A time scale of 2 s gives steps of at most 0.1 s.
    jitterHeartbeatInterval = timeScale / 20.0;
}

std::tuple<double, double, double> JitterFromRedNoise::getNextYawPitchRoll(double dt) {
    // A negative step has no square root of s / tau, and an infinite one would never be covered.
    if (!(dt >= 0.0) || std::isinf(dt)) {
        throw IllegalArgumentException(
            "JitterFromRedNoise: the time step must be finite and not negative, got " +
            checks::formatNumber(dt) + " s.");
    }

    // A fresh copy per call: a deviate held back by the distribution never crosses calls.
    std::normal_distribution<double> distribution = normalDistribution;

    // A dt shorter than the heartbeat becomes a single step of dt itself.
    const double stepInterval = std::min(jitterHeartbeatInterval, dt);
    if (dt > 0.0) {
        // Skipped for dt = 0, where stepInterval is also 0 and the quotient would be 0/0.
        checks::requireFeasibleTimeSteps(
            kOwner, std::ceil(dt / stepInterval),
            [&] {
                return "a time step of " + checks::formatNumber(dt) + " s in steps of " +
                       checks::formatNumber(stepInterval) + " s (\"Platform/JitterTimeScale\" " +
                       checks::formatNumber(timeScale) + " s / 20)";
            },
            "lengthen \"Platform/JitterTimeScale\" or ask for the pointing at shorter intervals");
    }
    long fullSteps = 0;
    // Full steps are counted by multiplying rather than by subtracting each step, so rounding does
    // not accumulate. With dt = 0.25 and a step of 0.1 there are two full steps and a remainder of
    // 0.05; with dt = 0.2 there is one full step and a remainder of 0.1.
    while (dt > (fullSteps + 1) * stepInterval) {
        advanceOneStep(stepInterval, distribution);
        ++fullSteps;
    }
    // For dt > 0 the remainder lies in (0, stepInterval], so a whole multiple of the step ends on
    // a full-length step.
    advanceOneStep(dt - fullSteps * stepInterval, distribution);

    return std::make_tuple(yaw, pitch, roll);
}

void JitterFromRedNoise::advanceOneStep(double stepSeconds,
                                        std::normal_distribution<double>& distribution) {
    // Over a step s, each angle decays by exp(-s/tau) and gains rms * sqrt(s/tau) times a deviate:
    // s = tau/20 gives a decay of about 0.951 and a noise factor of about 0.224.
    const double decay = std::exp(-stepSeconds / timeScale);
    const double diffusion = std::sqrt(stepSeconds / timeScale);
    // The draw order of yaw, pitch and roll is fixed, and reordering these lines changes every
    // sequence for a given seed.
    yaw = yaw * decay + yawRms * diffusion * distribution(randomEngine);
    pitch = pitch * decay + pitchRms * diffusion * distribution(randomEngine);
    roll = roll * decay + rollRms * diffusion * distribution(randomEngine);
}
