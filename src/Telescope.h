// The telescope's boresight, mounted on the platform at a tilt angle away from the platform's
// boresight in the direction of an azimuth angle. Holds the optical constants the camera needs
// (light-collecting area, transmission efficiency), limits the camera's time step through its
// heartbeat interval, follows the pointing in time and records it; the history is written once,
// to the group "/Telescope" of the output file: by flushOutput() at the normal end of a run, or
// else when the telescope is destroyed. The platform is held by reference, not owned, and must
// outlive the telescope.
#ifndef TELESCOPE_H
#define TELESCOPE_H

#include "HDF5Writer.h"
#include "Heartbeat.h"

#include <utility>
#include <vector>

class ConfigurationParameters;
class HDF5File;
class Platform;

class Telescope : public Heartbeat, private HDF5Writer {
public:
    Telescope(ConfigurationParameters& configuration, HDF5File& hdf5File, Platform& platform);

    // Flushes the history unless flushOutput() was called; a failing flush is logged at ERROR
    // and printed on standard error, never thrown.
    virtual ~Telescope();

    // Reads the mounting angles [deg], the optical constants and the drift parameters.
    virtual void configure(ConfigurationParameters& configuration);

    // Follows the pointing to time [s]. Times must not decrease: an update into the past is
    // logged at ERROR and ends the process with exit status 1.
    virtual void updatePointingCoordinates(double time);

    void initHDF5Groups() override;
    // Writes the history, once: later calls do nothing once it is written. A failure (a full
    // disk, a dataset in the way) reaches the caller, and the destructor does not try again.
    void flushOutput() override;

    // The platform's jitter steps per update `interval` [s] after the previous one.
    double jitterStepsPerUpdate(double interval);

    // (right ascension, declination) [rad] of the telescope's boresight.
    std::pair<double, double> getCurrentPointingCoordinates() const;

    double getTransmissionEfficiency() const;
    double getLightCollectingArea() const;  // [m^2]

    // The telescope pointing [rad] for a platform pointing (ra, dec) [rad].
    std::pair<double, double> platformToTelescopePointingCoordinates(double ra, double dec) const;

private:
    void writeHistory();

    double azimuthAngle;              // [rad]
    double tiltAngle;                 // [rad]
    double currentRA;                 // [rad]
    double currentDec;                // [rad]
    double lightCollectingArea;       // [m^2]
    double transmissionEfficiency;    // fraction
    double driftYawRms;               // [rad]; read but not used
    double driftPitchRms;             // [rad]; read but not used
    double driftRollRms;              // [rad]; read but not used
    double driftTimeScale;            // [s]; sets the heartbeat interval
    std::vector<double> timeHistory;  // [s]
    std::vector<double> raHistory;    // [deg]
    std::vector<double> decHistory;   // [deg]
    double lastUpdateTime;            // [s]
    Platform& platform;
};

#endif
