/*
 * Models the spacecraft platform. It holds the nominal pointing from the configuration and answers
 * pointing requests by rotating the boresight by the jitter generator's yaw, pitch and roll, then
 * converting the result to right ascension and declination. The constructor creates /ACS, then
 * reads the configuration. getPointingCoordinates advances the jitter by the time since the
 * previous request and appends one row to six parallel histories, unless time went backwards.
 * flushOutput writes those histories under /ACS through flushRecorded, and the destructor writes
 * them only if no caller flushed. The heartbeat interval is the jitter generator's.
 */
#include "Platform.h"

#include "ConfigurationChecks.h"
#include "ConfigurationParameters.h"
#include "HDF5File.h"
#include "JitterGenerator.h"
#include "Logger.h"
#include "SkyDirection.h"
#include "Units.h"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <tuple>

namespace {

const std::string kOwner = "Platform";

}  // namespace

Platform::Platform(ConfigurationParameters configuration, HDF5File& hdf5File,
                   JitterGenerator& jitterGenerator)
    : Heartbeat(),
      HDF5Writer(hdf5File),
      useJitter(true),
      previousRequestTime(0.0),
      currentRA(0.0),
      currentDec(0.0),
      nominalRA(0.0),
      nominalDec(0.0),
      jitterGenerator(jitterGenerator) {
    // Virtual calls made from a constructor resolve to Platform's own versions, whatever a
    // subclass overrides.
    initHDF5Groups();
    configure(configuration);
}

Platform::~Platform() {
    // Names Platform::flushOutput explicitly: any subclass part is already destroyed here. The
    // lambda runs only if no earlier flush succeeded or was seen to fail.
    flushAtDestruction([this] { Platform::flushOutput(); },
                       "Platform: could not flush the ACS history to the HDF5 file");
}

// The step limit comes from the jitter generator, even when jitter is off.
double Platform::getHeartbeatInterval() { return jitterGenerator.getHeartbeatInterval(); }

// Counts the jitter steps that one request after `interval` seconds costs: an interval of 0.25 s
// with a heartbeat of 0.1 s gives ceil(2.5) = 3. With jitter off, or a zero, negative or NaN
// interval, the count is 1.
double Platform::jitterStepsPerRequest(double interval) {
    if (!useJitter || !(interval > 0.0)) {
        return 1.0;
    }
    // An interval shorter than the heartbeat counts as one step.
    return std::ceil(interval / std::min(jitterGenerator.getHeartbeatInterval(), interval));
}

void Platform::configure(ConfigurationParameters& configuration) {
    useJitter = configuration.getBoolean("Platform/UseJitter");
    // RA is only checked to be finite, not wrapped into a range, before the conversion from
    // degrees to radians.
    nominalRA = deg2rad(ConfigurationChecks::getFiniteDouble(configuration, kOwner,
                                                             "ObservingParameters/RApointing"));
    const double decDegrees = ConfigurationChecks::getFiniteDouble(
        configuration, kOwner, "ObservingParameters/DecPointing");
    nominalDec = deg2rad(
        ConfigurationChecks::requireWithin(kOwner, "ObservingParameters/DecPointing", decDegrees,
                                           -90.0, 90.0, "between -90 and 90 degrees"));
    // Until the first request, the current pointing equals the nominal one.
    currentRA = nominalRA;
    currentDec = nominalDec;
}

void Platform::initHDF5Groups() {
    Log.debug("Platform: initialising HDF5 groups");
    hdf5File.createGroup("/ACS");
}

std::pair<double, double> Platform::getPointingCoordinates(double time) {
    double yaw = 0.0;
    double pitch = 0.0;
    double roll = 0.0;

    if (useJitter) {
        // dt is measured from the last recorded request, and that time starts at 0, so the first
        // request advances the jitter from time 0.
        const double dt = time - previousRequestTime;
        // A time earlier than the previous request leaves the jitter, the previous time and the
        // histories untouched, and returns the last pointing.
        if (dt < 0.0) {
            Log.warning(
                "Platform: getPointingCoordinates() at time before previous request: Not "
                "Implemented. Returning current pointing coordinates.");
            return std::make_pair(currentRA, currentDec);
        }

        // The generator's state advances here, so each request consumes its own stretch of jitter.
        std::tie(yaw, pitch, roll) = jitterGenerator.getNextYawPitchRoll(dt);
        Log.debug("Platform: At time " + std::to_string(time) + ": (yaw, pitch, roll) = (" +
                  std::to_string(rad2arcsec(yaw)) + ", " + std::to_string(rad2arcsec(pitch)) +
                  ", " + std::to_string(rad2arcsec(roll)) + ") arcsec");

        // The jitter always perturbs the nominal pointing; it does not accumulate.
        arma::Col<double> boresight = {0.0, 0.0, 1.0};
        // The boresight (0, 0, 1) is rotated by the jitter angles and then placed on the sky from
        // the nominal pointing, because useNominal is true.
        arma::Col<double> jittered = rotateYawPitchRoll(boresight, yaw, pitch, roll);
        const arma::Col<double> p = spacecraftToEquatorialCoordinates(jittered, true);
        // The current pointing is written only after the conversion has read the nominal values,
        // so the previous current pointing never feeds into the new one.
        std::tie(currentRA, currentDec) = SkyDirection::toRightAscensionDeclination(p);
    } else {
        // Without its closing parenthesis, as the logs have always had it.
        Log.info("Platform: Ignoring jitter, (yaw, pitch, roll) = (0.0, 0.0, 0.0");
        // Without jitter, the row recorded below has zero angles and the nominal pointing.
        currentRA = nominalRA;
        currentDec = nominalDec;
    }

    Log.debug("Platform: At time " + std::to_string(time) + ": (RA, dec) = (" +
              std::to_string(rad2deg(currentRA)) + ", " + std::to_string(rad2deg(currentDec)) +
              ")");

    // Each row stores RA and Dec in degrees and the angles in arcseconds. A repeated time is still
    // recorded, as a new row with dt = 0.
    previousRequestTime = time;
    timeHistory.push_back(time);
    raHistory.push_back(rad2deg(currentRA));
    decHistory.push_back(rad2deg(currentDec));
    yawHistory.push_back(rad2arcsec(yaw));
    pitchHistory.push_back(rad2arcsec(pitch));
    rollHistory.push_back(rad2arcsec(roll));

    return std::make_pair(currentRA, currentDec);
}

void Platform::setPointingCoordinates(double ra, double dec, double unitFactor) {
    // Dividing by unitFactor gives radians: ra = 90 with unitFactor = 180/pi gives pi/2.
    nominalRA = ra / unitFactor;
    nominalDec = dec / unitFactor;
    currentRA = nominalRA;
    currentDec = nominalDec;
}

arma::Mat<double> Platform::rotateYawPitchRoll(arma::Col<double> v, double yaw, double pitch,
                                               double roll) const {
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);

    const arma::Mat<double> rotationX = {{1.0, 0.0, 0.0}, {0.0, cy, -sy}, {0.0, sy, cy}};
    const arma::Mat<double> rotationY = {{cp, 0.0, sp}, {0.0, 1.0, 0.0}, {-sp, 0.0, cp}};
    const arma::Mat<double> rotationZ = {{cr, -sr, 0.0}, {sr, cr, 0.0}, {0.0, 0.0, 1.0}};

    // The product applies roll about z first, then pitch about y, then yaw about x, since v
    // multiplies from the right.
    return rotationX * rotationY * rotationZ * v;
}

arma::Mat<double> Platform::spacecraftToEquatorialCoordinates(arma::Col<double>& v,
                                                              bool useNominal) const {
    const double alpha = useNominal ? nominalRA : currentRA;
    const double delta = useNominal ? nominalDec : currentDec;
    const double ca = std::cos(alpha), sa = std::sin(alpha);
    const double cd = std::cos(delta), sd = std::sin(delta);

    // Declination delta = 0 sends the z axis to (cos alpha, sin alpha, 0) on the equator; delta =
    // 90 degrees keeps it at (0, 0, 1), the pole.
    const arma::Mat<double> rotationZ = {{ca, -sa, 0.0}, {sa, ca, 0.0}, {0.0, 0.0, 1.0}};
    // Ry(pi/2 - delta): turns the spacecraft's z axis onto the declination delta.
    const arma::Mat<double> rotationM = {{sd, 0.0, cd}, {0.0, 1.0, 0.0}, {-cd, 0.0, sd}};

    return rotationZ * rotationM * v;
}

void Platform::flushOutput() {
    // Going through flushRecorded means a successful flush stops the destructor from writing
    // again.
    flushRecorded([this] { writeHistory(); });
}

void Platform::writeHistory() {
    // "HDf5" stays: the log texts are part of the interface.
    Log.info("Platform: Flushing output to HDf5 file.");

    // A missing group or an empty history only warns and returns without throwing, so
    // flushRecorded still counts the flush as written.
    if (!hdf5File.hasGroup("ACS")) {
        Log.warning(
            "Platform.flushOutput: HDF5 file has no ACS group, cannot flush Platform "
            "information.");
        return;
    }
    if (timeHistory.empty()) {
        Log.warning("Platform: No ACS history to flush to HDF5 file.");
        return;
    }

    // The length is narrowed to int for writeArray; all six vectors are appended together, so they
    // share this size.
    const int length = static_cast<int>(timeHistory.size());
    // writeOut() at the end is reached only if all six writeArray calls return; an exception from
    // any of them leaves it uncalled.
    HDF5File::Batch history(hdf5File, "the platform's pointing history");
    hdf5File.writeArray("/ACS/", "Time", timeHistory.data(), length);
    hdf5File.writeArray("/ACS/", "PlatformRA", raHistory.data(), length);
    hdf5File.writeArray("/ACS/", "PlatformDec", decHistory.data(), length);
    hdf5File.writeArray("/ACS/", "Yaw", yawHistory.data(), length);
    hdf5File.writeArray("/ACS/", "Pitch", pitchHistory.data(), length);
    hdf5File.writeArray("/ACS/", "Roll", rollHistory.data(), length);
    history.writeOut();
}
