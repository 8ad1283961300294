// Abstract source of pointing jitter: asked to advance by a time step, it returns the yaw, pitch
// and roll (radians) reached at the end of the step. The platform holds one by reference and does
// not own it.
#ifndef JITTER_GENERATOR_H
#define JITTER_GENERATOR_H

#include "Heartbeat.h"

#include <tuple>

class JitterGenerator : public Heartbeat {
public:
    JitterGenerator() = default;
    virtual ~JitterGenerator();

    // Advances the jitter by dt [s] and returns (yaw, pitch, roll) [rad].
    virtual std::tuple<double, double, double> getNextYawPitchRoll(double dt) = 0;
};

#endif
