// Pointing jitter as three independent first-order red-noise (Ornstein-Uhlenbeck) processes, one
// per axis, each with its own rms amplitude and a common correlation time scale. Owns its random
// engine (mt19937, seeded with the low 32 bits of "RandomSeeds/JitterSeed"), so the same
// configuration always gives the same sequence.
#ifndef JITTER_FROM_RED_NOISE_H
#define JITTER_FROM_RED_NOISE_H

#include "JitterGenerator.h"

#include <random>
#include <tuple>

class ConfigurationParameters;

class JitterFromRedNoise : public JitterGenerator {
public:
    explicit JitterFromRedNoise(ConfigurationParameters& configuration);
    ~JitterFromRedNoise() override;

    // Time scale / 20 [s]: the longest step by which the processes are advanced at once.
    double getHeartbeatInterval() override;

    // Advances the three processes by dt [s], in steps no longer than the heartbeat interval, and
    // returns (yaw, pitch, roll) [rad]. dt must be finite and not negative, and take at most
    // ConfigurationChecks::kMaximumTimeSteps steps (IllegalArgumentException otherwise, before
    // any step). dt = 0 leaves the angles unchanged but still draws three deviates.
    std::tuple<double, double, double> getNextYawPitchRoll(double dt) override;

    // Reads the rms amplitudes [arcsec], the time scale [s] and the seed. Amplitudes that are not
    // finite and a time scale that is not positive and finite raise IllegalArgumentException.
    virtual void configure(ConfigurationParameters& configuration);

private:
    // Advances all three axes by one step of stepSeconds, drawing one deviate per axis (yaw,
    // pitch, roll in this order) from the given distribution.
    void advanceOneStep(double stepSeconds, std::normal_distribution<double>& distribution);

    double yawRms;                   // [rad]
    double pitchRms;                 // [rad]
    double rollRms;                  // [rad]
    double timeScale;                // correlation time of all three processes [s]
    double yaw;                      // [rad]
    double pitch;                    // [rad]
    double roll;                     // [rad]
    double jitterHeartbeatInterval;  // timeScale / 20 [s]; the Heartbeat base keeps its default
    long seed;
    std::mt19937 randomEngine;
    // Never drawn from directly: each call works on a copy, so no deviate carries over.
    std::normal_distribution<double> normalDistribution;
};

#endif
