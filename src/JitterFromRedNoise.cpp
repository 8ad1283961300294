#include "JitterFromRedNoise.h"

#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "Units.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

constexpr double kArcsecondsPerDegree = 3600.0;

double arcsecondsToRadians(double arcseconds) {
    return arcseconds / kArcsecondsPerDegree / Constants::DEGREES_PER_RADIAN;
}

// Shortest form that still shows tiny values (fixed notation would print -1e-300 as -0.000000).
std::string formatNumber(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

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
    configure(configuration);

    // Only the low 32 bits seed the 32-bit engine, so seeds 2^32 apart give the same sequence.
    randomEngine.seed(static_cast<std::uint32_t>(seed));
    normalDistribution = std::normal_distribution<double>(0.0, 1.0);
}

JitterFromRedNoise::~JitterFromRedNoise() {}

double JitterFromRedNoise::getHeartbeatInterval() { return jitterHeartbeatInterval; }

void JitterFromRedNoise::configure(ConfigurationParameters& configuration) {
    yawRms = arcsecondsToRadians(configuration.getDouble("Platform/JitterYawRms"));
    pitchRms = arcsecondsToRadians(configuration.getDouble("Platform/JitterPitchRms"));
    rollRms = arcsecondsToRadians(configuration.getDouble("Platform/JitterRollRms"));
    timeScale = configuration.getDouble("Platform/JitterTimeScale");
    seed = configuration.getLong("RandomSeeds/JitterSeed");

    // The update divides by the time scale, and a zero step interval would never cover a step.
    if (!(timeScale > 0.0)) {
        throw IllegalArgumentException(
            "JitterFromRedNoise: \"Platform/JitterTimeScale\" must be positive, got " +
            formatNumber(timeScale) + " s.");
    }
    jitterHeartbeatInterval = timeScale / 20.0;
}

std::tuple<double, double, double> JitterFromRedNoise::getNextYawPitchRoll(double dt) {
    // A negative step has no square root of s / tau, and an infinite one would never be covered.
    if (!(dt >= 0.0) || std::isinf(dt)) {
        throw IllegalArgumentException(
            "JitterFromRedNoise: the time step must be finite and not negative, got " +
            formatNumber(dt) + " s.");
    }

    // A fresh copy per call: a deviate held back by the distribution never crosses calls.
    std::normal_distribution<double> distribution = normalDistribution;

    const double stepInterval = std::min(jitterHeartbeatInterval, dt);
    long fullSteps = 0;
    while (dt > (fullSteps + 1) * stepInterval) {
        advanceOneStep(stepInterval, distribution);
        ++fullSteps;
    }
    advanceOneStep(dt - fullSteps * stepInterval, distribution);

    return std::make_tuple(yaw, pitch, roll);
}

void JitterFromRedNoise::advanceOneStep(double stepSeconds,
                                        std::normal_distribution<double>& distribution) {
    const double decay = std::exp(-stepSeconds / timeScale);
    const double diffusion = std::sqrt(stepSeconds / timeScale);
    yaw = yaw * decay + yawRms * diffusion * distribution(randomEngine);
    pitch = pitch * decay + pitchRms * diffusion * distribution(randomEngine);
    roll = roll * decay + rollRms * diffusion * distribution(randomEngine);
}
