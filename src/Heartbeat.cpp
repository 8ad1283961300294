/*
 * Gives each heartbeat the largest finite double as its default step, meaning no limit.
 */
#include "Heartbeat.h"

#include <limits>

Heartbeat::Heartbeat() : heartbeatInterval(std::numeric_limits<double>::max()) {}

double Heartbeat::getHeartbeatInterval() { return heartbeatInterval; }
