/*
 * Turns the platform's pointing into the telescope's by two rotations built from the configured
 * azimuth and tilt, and keeps that pointing current as time advances. The constructor reads the
 * configuration, derives the heartbeat interval from the drift time scale and takes the starting
 * pointing at time 0. updatePointingCoordinates() asks the platform again only at a new time, and
 * appends one history row per distinct time, in degrees. flushOutput() writes the three history
 * columns through the writer base, and the destructor flushes them if that has not happened.
 */
#include "Telescope.h"

#include "ConfigurationChecks.h"
#include "ConfigurationParameters.h"
#include "HDF5File.h"
#include "Logger.h"
#include "Platform.h"
#include "SkyDirection.h"
#include "Units.h"

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

namespace {

namespace checks = ConfigurationChecks;

const std::string kOwner = "Telescope";

// The configured area is in cm^2 and the getter returns m^2: 1 cm^2 = 1e-4 m^2.
constexpr double kSquareMetresPerSquareCentimetre = 1e-4;

using Vector3 = std::array<double, 3>;
using Matrix3 = std::array<Vector3, 3>;

// Right-handed rotation by angle [rad] about the unit axis n.
Matrix3 rotationAboutAxis(const Vector3& n, double angle) {
    // Rodrigues' formula in matrix form, R = c I + s [n]x + (1 - c) n n^T; n must have length 1
    // for R to be a rotation. Example: n = z with angle pi / 2 turns x into y.
    const double x = n[0], y = n[1], z = n[2];
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double k = 1.0 - c;
    return {{{x * x * k + c, x * y * k - z * s, x * z * k + y * s},
             {x * y * k + z * s, y * y * k + c, y * z * k - x * s},
             {x * z * k - y * s, y * z * k + x * s, z * z * k + c}}};
}

Vector3 multiply(const Matrix3& matrix, const Vector3& v) {
    Vector3 result{};
    for (int row = 0; row < 3; ++row) {
        result[row] = matrix[row][0] * v[0] + matrix[row][1] * v[1] + matrix[row][2] * v[2];
    }
    return result;
}

}  // namespace

Telescope::Telescope(ConfigurationParameters& configuration, HDF5File& hdf5File, Platform& platform)
    : Heartbeat(),
      HDF5Writer(hdf5File),
      azimuthAngle(0.0),
      tiltAngle(0.0),
      currentRA(0.0),
      currentDec(0.0),
      lightCollectingArea(0.0),
      transmissionEfficiency(0.0),
      driftYawRms(0.0),
      driftPitchRms(0.0),
      driftRollRms(0.0),
      driftTimeScale(0.0),
      lastUpdateTime(0.0),
      platform(platform) {
    // configure() must run before the pointing below, because the conversion uses the mounting
    // angles it sets.
    initHDF5Groups();
    configure(configuration);

    if (driftTimeScale != 0.0) {
        // Twenty heartbeats per drift time scale: a scale of 100 s limits the camera's step to 5
        // s. A scale of 0 leaves Heartbeat's own interval in place.
        heartbeatInterval = driftTimeScale / 20.0;
    }

    // Not recorded here: the platform records its own request.
    const std::pair<double, double> platformPointing =
        platform.getPointingCoordinates(lastUpdateTime);
    // lastUpdateTime is still 0 here, so this is the platform's pointing at time 0. Nothing enters
    // the history until the first update.
    std::tie(currentRA, currentDec) =
        platformToTelescopePointingCoordinates(platformPointing.first, platformPointing.second);
}

Telescope::~Telescope() {
    flushAtDestruction([this] { Telescope::flushOutput(); },
                       "Telescope: could not flush the pointing history to the HDF5 file");
}

void Telescope::configure(ConfigurationParameters& configuration) {
    azimuthAngle =
        deg2rad(checks::getFiniteDouble(configuration, kOwner, "Telescope/AzimuthAngle"));
    tiltAngle = deg2rad(checks::getFiniteDouble(configuration, kOwner, "Telescope/TiltAngle"));
    // A negative area or transmission would turn the light negative.
    lightCollectingArea =
        checks::getFiniteNonNegativeDouble(configuration, kOwner, "Telescope/LightCollectingArea") *
        kSquareMetresPerSquareCentimetre;
    transmissionEfficiency = checks::getFiniteNonNegativeDouble(configuration, kOwner,
                                                                "Telescope/TransmissionEfficiency");
    driftYawRms = arcsec2rad(configuration.getDouble("Telescope/DriftYawRms"));
    driftPitchRms = arcsec2rad(configuration.getDouble("Telescope/DriftPitchRms"));
    driftRollRms = arcsec2rad(configuration.getDouble("Telescope/DriftRollRms"));
    // It sets the camera's time step: a negative one could not advance an exposure, and NaN
    // would not limit it. Infinity, like 0, sets no limit.
    driftTimeScale = checks::getDoubleWithin(configuration, kOwner, "Telescope/DriftTimeScale", 0.0,
                                             std::numeric_limits<double>::infinity(),
                                             "at least 0 s (0 for no drift)");
}

void Telescope::updatePointingCoordinates(double time) {
    if (time < lastUpdateTime) {
        exitWithError("Telescope: cannot update pointing coordinates to time in the past");
    }

    // At an unchanged time the platform is not asked again, and the pointing already computed for
    // that time is reused.
    const bool newTime = time != lastUpdateTime;
    if (newTime) {
        const std::pair<double, double> platformPointing = platform.getPointingCoordinates(time);
        std::tie(currentRA, currentDec) =
            platformToTelescopePointingCoordinates(platformPointing.first, platformPointing.second);
    }

    Log.info("Telescope: At time " + std::to_string(time) + ": (RA, dec) = (" +
             std::to_string(rad2deg(currentRA)) + ", " + std::to_string(rad2deg(currentDec)) + ")");

    // Repeated updates at one time are recorded once.
    if (newTime || timeHistory.empty() || timeHistory.back() != time) {
        timeHistory.push_back(time);
        raHistory.push_back(rad2deg(currentRA));
        decHistory.push_back(rad2deg(currentDec));
    }
    lastUpdateTime = time;
}

void Telescope::initHDF5Groups() {
    Log.debug("Telescope: initialising HDF5 groups");
    hdf5File.createGroup("/Telescope");
}

void Telescope::flushOutput() {
    flushRecorded([this] { writeHistory(); });
}

void Telescope::writeHistory() {
    // "HDf5" stays: the log texts are part of the interface.
    Log.info("Telescope: Flushing output to HDf5 file.");

    if (!hdf5File.hasGroup("Telescope")) {
        Log.warning(
            "Telescope::flushOutput: HDF5 file has no Telescope group, cannot flush Telescope "
            "information.");
        return;
    }
    if (timeHistory.empty()) {
        Log.warning("Telescope: No telescope pointing history to flush to HDF5 file.");
        return;
    }

    // The three vectors always grow together in updatePointingCoordinates(), so one int length
    // serves all three columns.
    const int length = static_cast<int>(timeHistory.size());
    HDF5File::Batch history(hdf5File, "the telescope's pointing history");
    hdf5File.writeArray("/Telescope/", "Time", timeHistory.data(), length);
    hdf5File.writeArray("/Telescope/", "TelescopeRA", raHistory.data(), length);
    hdf5File.writeArray("/Telescope/", "TelescopeDec", decHistory.data(), length);
    history.writeOut();
}

double Telescope::jitterStepsPerUpdate(double interval) {
    return platform.jitterStepsPerRequest(interval);
}

std::pair<double, double> Telescope::getCurrentPointingCoordinates() const {
    return std::make_pair(currentRA, currentDec);
}

double Telescope::getTransmissionEfficiency() const { return transmissionEfficiency; }

double Telescope::getLightCollectingArea() const { return lightCollectingArea; }

std::pair<double, double> Telescope::platformToTelescopePointingCoordinates(double ra,
                                                                            double dec) const {
    // The unit boresight vector in the equatorial frame, and east, which is perpendicular to it
    // and to the pole. At the poles east is still defined, by ra.
    const Vector3 boresight = {std::cos(ra) * std::cos(dec), std::sin(ra) * std::cos(dec),
                               std::sin(dec)};
    const Vector3 east = {-std::sin(ra), std::cos(ra), 0.0};

    // Turn east about the boresight by the azimuth, then tilt the boresight about that axis.
    const Vector3 tiltAxis = multiply(rotationAboutAxis(boresight, azimuthAngle), east);
    const Vector3 p = multiply(rotationAboutAxis(tiltAxis, tiltAngle), boresight);
    return SkyDirection::toRightAscensionDeclination(p);
}
