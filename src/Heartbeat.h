// Base of the objects that limit the simulation time step (jitter generator, platform,
// telescope): reports the longest step, in seconds, by which its owner's state may be advanced.
#ifndef HEARTBEAT_H
#define HEARTBEAT_H

class Heartbeat {
public:
    Heartbeat();

    // The destructor isn't virtual: heartbeats are never deleted through a Heartbeat pointer.
    ~Heartbeat() {}

    // Longest allowed time step [s]; the largest finite double (no limit) unless a subclass sets
    // heartbeatInterval or overrides this.
    virtual double getHeartbeatInterval();

protected:
    double heartbeatInterval;  // [s]
};

#endif
