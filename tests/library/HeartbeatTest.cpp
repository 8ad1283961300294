// Heartbeat, the base of the objects that limit the simulation time step: its default interval.
#include "Heartbeat.h"

#include <gtest/gtest.h>

namespace heartbeat_test {

TEST(HeartbeatBehaviour, DefaultIntervalIsTheLargestDouble) {
    Heartbeat heartbeat;
    EXPECT_EQ(1.7976931348623157e308, heartbeat.getHeartbeatInterval());
}

}  // namespace heartbeat_test
