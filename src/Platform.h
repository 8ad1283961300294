// The spacecraft's attitude: a nominal boresight pointing (right ascension, declination) from the
// configuration, optionally perturbed by the yaw, pitch and roll of a jitter generator. Every
// answered pointing request is recorded in memory and the history is written once, to the group
// "/ACS" of the output file: by flushOutput() at the normal end of a run, or else when the
// platform is destroyed. The jitter generator is held by reference, not owned, and must outlive
// the platform.
#ifndef PLATFORM_H
#define PLATFORM_H

#include "HDF5Writer.h"
#include "Heartbeat.h"

#include <utility>
#include <vector>

class ConfigurationParameters;
class HDF5File;
class JitterGenerator;

namespace arma {
template <typename eT>
class Mat;
template <typename eT>
class Col;
}  // namespace arma

class Platform : public Heartbeat, private HDF5Writer {
public:
    // The configuration is taken by value: a copy that shares the caller's document.
    Platform(ConfigurationParameters configuration, HDF5File& hdf5File,
             JitterGenerator& jitterGenerator);

    // Flushes the history unless flushOutput() was called; a failing flush is logged at ERROR
    // and printed on standard error, never thrown.
    virtual ~Platform();

    // The jitter generator's heartbeat interval [s], whether or not jitter is used.
    double getHeartbeatInterval() override;

    virtual void configure(ConfigurationParameters& configuration);
    void initHDF5Groups() override;
    // Writes the history, once: later calls do nothing once it is written. A failure (a full
    // disk, a dataset in the way) reaches the caller, and the destructor does not try again.
    void flushOutput() override;

    // The jitter steps that a request `interval` [s] after the previous one takes: 1 without
    // jitter, else the interval in steps of the jitter generator's heartbeat interval, rounded
    // up. For a bound on the steps of a whole exposure.
    double jitterStepsPerRequest(double interval);

    // (right ascension, declination) [rad] of the boresight at time [s]. With jitter, a time
    // before the previous request is answered with the current pointing and not recorded.
    std::pair<double, double> getPointingCoordinates(double time);

    // Sets the nominal and current pointing; unitFactor is the caller's angle units per radian.
    void setPointingCoordinates(double ra, double dec, double unitFactor);

    // Rx(yaw) * Ry(pitch) * Rz(roll) * v, angles in radians; returns a 3 x 1 matrix.
    arma::Mat<double> rotateYawPitchRoll(arma::Col<double> v, double yaw, double pitch,
                                         double roll) const;

    // Rz(ra) * Ry(pi/2 - dec) * v, about the nominal pointing if useNominal, else the current one.
    arma::Mat<double> spacecraftToEquatorialCoordinates(arma::Col<double>& v,
                                                        bool useNominal) const;

private:
    void writeHistory();

    bool useJitter;
    double previousRequestTime;  // [s]
    double currentRA;            // [rad]
    double currentDec;           // [rad]
    double nominalRA;            // [rad]
    double nominalDec;           // [rad]
    JitterGenerator& jitterGenerator;
    std::vector<double> timeHistory;   // [s]
    std::vector<double> raHistory;     // [deg]
    std::vector<double> decHistory;    // [deg]
    std::vector<double> yawHistory;    // [arcsec]
    std::vector<double> pitchHistory;  // [arcsec]
    std::vector<double> rollHistory;   // [arcsec]
};

#endif
