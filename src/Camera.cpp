/*
 * Camera turns the sky into photons on a Detector. exposeDetector checks the exposure time first.
 * It then finds the subfield's footprint on the sky by undoing field distortion and the
 * tangent-plane projection at the centre and two corners, and takes the stars around it. In
 * heartbeat-sized steps it moves the telescope's pointing and adds each star's photons at its
 * projected, distorted position. A uniform background, either configured or from the sky model,
 * follows before the detector is convolved with the PSF. Per-star sums for each exposure start
 * time, and one background per exposure, are kept in the camera, or in pendingRecords while an
 * ExposureCommit is open; writeRecords averages them and writes HDF5 arrays when output is
 * flushed.
 */
#include "Camera.h"

#include "ConfigurationChecks.h"
#include "ConfigurationParameters.h"
#include "Detector.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "Logger.h"
#include "PointSpreadFunction.h"
#include "Sky.h"
#include "SkyCoordinates.h"
#include "StarCatalog.h"
#include "StringUtilities.h"
#include "SubfieldGeometry.h"
#include "Telescope.h"
#include "Units.h"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>

namespace {

// Product of Planck's constant and the speed of light [J m].
constexpr double kPlanckTimesSpeedOfLight = 1.9864454404374119e-25;

// Numbers in log texts are formatted through StringUtilities::dtos.
std::string fixed(double value) { return StringUtilities::dtos(value); }

std::string pairText(const std::pair<double, double>& p) {
    return "(" + fixed(p.first) + ", " + fixed(p.second) + ")";
}

namespace checks = ConfigurationChecks;

const std::string kOwner = "Camera";

// This is the group for the k-th start time in the order starPositions iterates: k = 3 gives
// "/StarPositions/Exposure000003". Zero padding to six digits makes the names sort in the same
// order as k up to 999999.
std::string exposureGroupName(std::size_t k) {
    char name[32];
    std::snprintf(name, sizeof(name), "Exposure%06zu", k);
    return "/StarPositions/" + std::string(name);
}

}  // namespace

// The fields start at placeholder values; configure, called in the body, sets every one of them
// before they are used.
Camera::Camera(ConfigurationParameters& configuration, HDF5File& hdf5File, Telescope& telescope,
               Sky& sky)
    : HDF5Writer(hdf5File),
      telescope(telescope),
      sky(sky),
      plateScale(0.0),
      focalLength(0.0),
      focalPlaneOrientation(0.0),
      throughputBandwidth(0.0),
      throughputLambdaC(0.0),
      fieldDistortionDegree(0.0),
      includeFieldDistortion(true),
      skyBackground(-1.0),
      fluxm0(0.0) {
    initHDF5Groups();
    configure(configuration);

    // The PSF reads its own keys from the same configuration and writes into the same file.
    psf = std::make_unique<PointSpreadFunction>(configuration, hdf5File);

    // One degree serves both polynomials.
    const int degree = static_cast<int>(fieldDistortionDegree);
    // Both polynomials are built only after configure, which has checked that each coefficient
    // list has at least degree + 1 entries.
    distortionPolynomial = Polynomial1D(degree, distortionCoefficients);
    inverseDistortionPolynomial = Polynomial1D(degree, inverseDistortionCoefficients);
}

Camera::~Camera() {
    // Records are flushed before the PSF is released, through flushAtDestruction with its message;
    // the qualified name calls Camera's own flushOutput.
    flushAtDestruction([this] { Camera::flushOutput(); }, "Camera: could not flush the output");
    // The PSF writes its pixel-rebinned map from its own destructor, after the camera's records.
    psf.reset();
}

void Camera::initHDF5Groups() {
    Log.debug("Camera: initialising HDF5 groups");
    hdf5File.createGroup("/StarPositions");
    hdf5File.createGroup("/Background");
}

void Camera::configure(ConfigurationParameters& configuration) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    // plateScale stays in its configured unit and is used only for one pixel's solid angle.
    plateScale = checks::getFiniteDouble(configuration, kOwner, "Camera/PlateScale");
    // Finite in millimetres too.
    constexpr double kLargestFocalLength = kLargest / Constants::MILLIMETRES_PER_METRE;  // [m]
    const double focalLengthMetres =
        checks::getDoubleWithin(configuration, kOwner, "Camera/FocalLength", -kLargestFocalLength,
                                kLargestFocalLength, "finite, also in millimetres");
    // The projections divide by it; a negative one has no meaning.
    checks::requireWithin(kOwner, "Camera/FocalLength", focalLengthMetres,
                          std::numeric_limits<double>::denorm_min(), kLargest, "positive");
    // Stored in millimetres, the unit of the planar focal-plane coordinates.
    focalLength = focalLengthMetres * Constants::MILLIMETRES_PER_METRE;
    // Configured in degrees and kept in radians for the rotations in the projections.
    focalPlaneOrientation =
        deg2rad(checks::getFiniteDouble(configuration, kOwner, "Camera/FocalPlaneOrientation"));
    // A negative width would turn every star's photons negative.
    throughputBandwidth =
        checks::getFiniteNonNegativeDouble(configuration, kOwner, "Camera/ThroughputBandwidth");
    throughputLambdaC = checks::getFiniteDouble(configuration, kOwner, "Camera/ThroughputLambdaC");
    fieldDistortionType = configuration.getString("Camera/FieldDistortion/Type");
    const int degree = configuration.getInteger("Camera/FieldDistortion/Degree");
    if (degree < 0) {
        checks::rejectValue(kOwner, "Camera/FieldDistortion/Degree", std::to_string(degree),
                            "at least 0");
    }
    // Stored only after the check, so fieldDistortionDegree is never negative.
    fieldDistortionDegree = degree;
    distortionCoefficients =
        checks::getFiniteDoubleVector(configuration, kOwner, "Camera/FieldDistortion/Coefficients");
    requireCoefficientsUpToDegree("Camera/FieldDistortion/Coefficients", distortionCoefficients,
                                  degree);
    inverseDistortionCoefficients = checks::getFiniteDoubleVector(
        configuration, kOwner, "Camera/FieldDistortion/InverseCoefficients");
    requireCoefficientsUpToDegree("Camera/FieldDistortion/InverseCoefficients",
                                  inverseDistortionCoefficients, degree);
    includeFieldDistortion = configuration.getBoolean("Camera/IncludeFieldDistortion");
    fluxm0 =
        checks::getFiniteNonNegativeDouble(configuration, kOwner, "ObservingParameters/Fluxm0");
    // Read last, because the check below needs it together with the throughput centre and width
    // read above.
    skyBackground =
        checks::getFiniteDouble(configuration, kOwner, "ObservingParameters/SkyBackground");

    // A background from the sky model integrates the solar spectrum over the passband, which is
    // fatal in the middle of an exposure when the band reaches beyond the spectrum's table.
    if (skyBackground < 0.0) {
        requirePassbandWithinSolarSpectrum();
    }
}

void Camera::requireCoefficientsUpToDegree(const std::string& key,
                                           const std::vector<double>& coefficients, int degree) {
    // More are allowed (the polynomial ignores them); fewer would silently lower the degree.
    // Counted in size_t: degree + 1 overflows an int at the largest degree.
    const std::size_t needed = static_cast<std::size_t>(degree) + 1;
    if (coefficients.size() < needed) {
        checks::rejectValue(kOwner, key, checks::formatList(coefficients),
                            "a list of at least " + std::to_string(needed) +
                                " coefficients, one for each power up to "
                                "\"Camera/FieldDistortion/Degree\" " +
                                std::to_string(degree));
    }
}

// Returns quietly when Sky::solarSpectrumCovers the band, given in metres. Otherwise it names the
// one key to change: the bandwidth when no centre could work, the centre otherwise. Limits are
// shown in nanometres.
void Camera::requirePassbandWithinSolarSpectrum() const {
    const auto [lambda1, lambda2] = passbandLimits();
    if (Sky::solarSpectrumCovers(lambda1, lambda2)) {
        return;
    }
    const double shortest = Sky::shortestSolarWavelength * Constants::NANOMETRES_PER_METRE;
    const double longest = Sky::longestSolarWavelength * Constants::NANOMETRES_PER_METRE;
    const std::string spectrum = "the solar spectrum's [" + checks::formatNumber(shortest) + ", " +
                                 checks::formatNumber(longest) + "] nm";
    const std::string why =
        ", since the negative \"ObservingParameters/SkyBackground\" asks for the background of "
        "the sky model";
    // A band wider than the spectrum fits around no centre: the width is what is wrong.
    if (throughputBandwidth > longest - shortest) {
        checks::rejectValue(kOwner, "Camera/ThroughputBandwidth",
                            checks::formatNumber(throughputBandwidth),
                            "at most " + checks::formatNumber(longest - shortest) +
                                " nm, the width of " + spectrum + why);
    }
    checks::rejectValue(kOwner, "Camera/ThroughputLambdaC", checks::formatNumber(throughputLambdaC),
                        "such that the passband of \"Camera/ThroughputBandwidth\" " +
                            checks::formatNumber(throughputBandwidth) + " nm around it, [" +
                            checks::formatNumber(throughputLambdaC - 0.5 * throughputBandwidth) +
                            ", " +
                            checks::formatNumber(throughputLambdaC + 0.5 * throughputBandwidth) +
                            "] nm, lies within " + spectrum + why);
}

// The band centred on throughputLambdaC, converted from nanometres to metres: a centre of 600 nm
// and a width of 200 nm give 5e-7 m to 7e-7 m.
std::pair<double, double> Camera::passbandLimits() const {
    return {(throughputLambdaC - 0.5 * throughputBandwidth) * Constants::METRES_PER_NANOMETRE,
            (throughputLambdaC + 0.5 * throughputBandwidth) * Constants::METRES_PER_NANOMETRE};
}

// Tangent-plane (gnomonic) projection about the current pointing, then turned by
// focalPlaneOrientation. c is the cosine of the angle between star and pointing. For the pointing
// itself, deltaRA = 0 and dec = dec0, so c = 1 and both coordinates are 0.
std::pair<double, double> Camera::skyToAngularFocalPlaneCoordinates(double ra, double dec) const {
    const auto [ra0, dec0] = telescope.getCurrentPointingCoordinates();
    const double theta = focalPlaneOrientation;

    const double deltaRA = ra - ra0;
    const double c =
        std::cos(dec0) * std::cos(dec) * std::cos(deltaRA) + std::sin(dec0) * std::sin(dec);
    const double xi = std::cos(dec) * std::sin(deltaRA) / c;
    // The negative of the usual tangent-plane coordinate eta: x points to decreasing declination.
    const double zeta =
        (std::sin(dec0) * std::cos(dec) * std::cos(deltaRA) - std::cos(dec0) * std::sin(dec)) / c;

    const double x = std::cos(theta) * zeta + std::sin(theta) * xi;
    const double y = std::cos(theta) * xi - std::sin(theta) * zeta;
    return {x, y};
}

// Inverts the projection above: the rotation by theta is undone first, then psi = atan(rho) is the
// angle from the pointing.
std::pair<double, double> Camera::angularFocalPlaneToSkyCoordinates(double x, double y) const {
    const auto [ra0, dec0] = telescope.getCurrentPointingCoordinates();
    const double theta = focalPlaneOrientation;

    const double zeta = std::cos(theta) * x - std::sin(theta) * y;
    const double xi = std::sin(theta) * x + std::cos(theta) * y;
    // The pointing itself is returned directly, since rho = 0 would divide by zero below.
    if (xi == 0.0 && zeta == 0.0) {
        return {ra0, dec0};
    }

    const double rho = std::sqrt(zeta * zeta + xi * xi);
    const double psi = std::atan(rho);
    // Not wrapped into [0, 2 pi).
    const double alpha =
        ra0 + std::atan2(xi * std::sin(psi), std::sin(dec0) * zeta * std::sin(psi) +
                                                 std::cos(dec0) * rho * std::cos(psi));
    const double delta =
        std::asin(std::sin(dec0) * std::cos(psi) - zeta * std::sin(psi) * std::cos(dec0) / rho);
    return {alpha, delta};
}

std::pair<double, double> Camera::angularToPlanarFocalPlaneCoordinates(double x, double y) const {
    // Each angle is projected on its own axis with the focal length, giving millimetres.
    return {focalLength * std::tan(x), focalLength * std::tan(y)};
}

std::pair<double, double> Camera::planarToAngularFocalPlaneCoordinates(double xFPmm,
                                                                       double yFPmm) const {
    // focalLength is positive after configure, so the division is defined.
    return {std::atan(xFPmm / focalLength), std::atan(yFPmm / focalLength)};
}

namespace {

// Moves (X, Y) radially: the radius goes through the polynomial, the polar angle is kept.
std::pair<double, double> mapRadius(const Polynomial1D& polynomial, double x, double y) {
    const double phi = std::atan2(y, x);
    const double r = std::sqrt(x * x + y * y);
    const double mapped = polynomial(r);
    return {mapped * std::cos(phi), mapped * std::sin(phi)};
}

}  // namespace

// The forward polynomial goes from planar (undistorted) to distorted positions, and the inverse
// polynomial undoes it; setDistortionPolynomial replaces both together.
std::pair<double, double> Camera::planarToDistortedFocalPlaneCoordinates(double xFPmm,
                                                                         double yFPmm) const {
    return mapRadius(distortionPolynomial, xFPmm, yFPmm);
}

std::pair<double, double> Camera::distortedToPlanarFocalPlaneCoordinates(double xFPmm,
                                                                         double yFPmm) const {
    return mapRadius(inverseDistortionPolynomial, xFPmm, yFPmm);
}

// This is the angle between the optical axis and the direction (tan x, tan y, 1): its cosine is 1
// over that vector's length, so x = y = 0 gives 0.
double Camera::getGnomonicRadialDistanceFromOpticalAxis(double x, double y) const {
    const double tanX = std::tan(x);
    const double tanY = std::tan(y);
    const double s = (tanX * tanX + 1.0) + tanY * tanY;
    return std::acos(1.0 / std::sqrt(s));
}

// Replaces both maps at once; the coefficients read by configure are no longer used after this.
void Camera::setDistortionPolynomial(const Polynomial1D& distortion, const Polynomial1D& inverse) {
    distortionPolynomial = distortion;
    inverseDistortionPolynomial = inverse;
}

arma::Mat<float> Camera::getRebinnedPsfForPlanarFocalPlaneCoordinates(double xFPmm, double yFPmm,
                                                                      unsigned int numSubPixels,
                                                                      double detectorOrientation) {
    const auto [ax, ay] = planarToAngularFocalPlaneCoordinates(xFPmm, yFPmm);

    // A configured (non-negative) distance or angle overrides the one of the position.
    double distance = psf->getRequestedDistanceToOpticalAxis();
    if (distance < 0.0) {
        distance = getGnomonicRadialDistanceFromOpticalAxis(ax, ay);
    }
    psf->select(distance);

    double angle = psf->getRequestedRotationAngle();
    if (angle < 0.0) {
        // Polar angle of the position in the planar focal plane: (0, 5) mm gives pi / 2.
        angle = std::atan2(yFPmm, xFPmm);
    }
    psf->rotate(angle - detectorOrientation);

    return psf->rebinToSubPixels(numSubPixels);
}

double Camera::getRebinnedPsfSide(unsigned int numSubPixels) const {
    return psf->rebinnedSide(numSubPixels);
}

void Camera::exposeDetector(Detector& detector, double startTime, double exposureTime) {
    // Both checks run before anything is added, so a refused exposure leaves the detector and the
    // records as they were. Starlight and background go in before convolveWithPsf, which therefore
    // spreads both. The records are stored last, after every detector call has returned.
    requireWorkableExposure(exposureTime);
    requireDistinctTimeSteps(startTime, exposureTime);
    const SkyFootprint footprint = footprintOnSky(detector);
    const StarCatalog stars = starsOnAndNear(footprint);
    StarRecords records = recordsSoFar(startTime);
    addStarlight(detector, stars, startTime, exposureTime, records);
    const double background = addSkyBackground(detector, footprint, exposureTime);
    detector.convolveWithPsf();
    recordExposure(startTime, std::move(records), background);
}

// Pending records come first, so a second exposure with the same start time under an open
// ExposureCommit adds to the first one's sums. The copy returned here is stored back by
// recordExposure.
Camera::StarRecords Camera::recordsSoFar(double startTime) const {
    if (pendingRecords) {
        const auto pending = pendingRecords->starPositions.find(startTime);
        if (pending != pendingRecords->starPositions.end()) {
            return pending->second;
        }
    }
    const auto kept = starPositions.find(startTime);
    return kept != starPositions.end() ? kept->second : StarRecords();
}

// A background is appended for every exposure, also when no star landed on the map, so the
// background history counts exposures rather than start times.
void Camera::recordExposure(double startTime, StarRecords records, double background) {
    // Records that extend earlier ones are never empty: an exposure that puts no star on the map
    // adds no start time.
    if (!records.empty()) {
        (pendingRecords ? pendingRecords->starPositions : starPositions)[startTime] =
            std::move(records);
    }
    (pendingRecords ? pendingRecords->skyBackgrounds : skyBackgroundHistory).push_back(background);
}

// Opens the only pending batch; opening a second one while it is open throws std::logic_error.
// Until commit, exposures write into pendingRecords, and the destructor drops whatever was not
// committed.
Camera::ExposureCommit::ExposureCommit(Camera& camera) : camera(camera) {
    if (camera.pendingRecords) {
        throw std::logic_error("Camera: the records of an exposure are pending already");
    }
    camera.pendingRecords.emplace();
}

Camera::ExposureCommit::~ExposureCommit() { camera.pendingRecords.reset(); }

// Moves the pending records into the kept ones, replacing any for the same start time; replacing
// is enough, because recordsSoFar began each pending entry from the kept one. Backgrounds are
// appended in order. The pending set is emptied but stays open, so later exposures keep collecting
// until the next commit or the destructor.
void Camera::ExposureCommit::commit() {
    PendingRecords& pending = *camera.pendingRecords;
    for (auto& [startTime, records] : pending.starPositions) {
        camera.starPositions[startTime] = std::move(records);
    }
    camera.skyBackgroundHistory.insert(camera.skyBackgroundHistory.end(),
                                       pending.skyBackgrounds.begin(),
                                       pending.skyBackgrounds.end());
    pending = PendingRecords();
}

// The centre gives footprintOnSky the place to search for stars, and the diagonal's two ends give
// its length.
Camera::SubfieldPoints Camera::undistortedSubfieldPoints(const Detector& detector) const {
    const SubfieldGeometry geometry = detector.subfieldGeometry();
    const SubfieldGeometry::Corners corners = geometry.corners();
    // The ends of one diagonal: the zero-point corner and the one opposite.
    SubfieldPoints points{geometry.centre(), corners.lowerLeft, corners.upperRight};

    // The detector's coordinates are distorted ones; the stars are distorted the other way later.
    if (includeFieldDistortion) {
        Log.info("Camera: including field distortion");
        points = points.map([this](const std::pair<double, double>& p) {
            return distortedToPlanarFocalPlaneCoordinates(p.first, p.second);
        });
    }
    return points;
}

void Camera::logSubfieldPoints(const SubfieldPoints& points, const std::string& system,
                               const std::string& unit) {
    Log.debug("Camera: center of subfield at " + system + " = " + pairText(points.centre) + " " +
              unit);
    Log.debug("Camera: lower left corner of subfield at " + system + " = " +
              pairText(points.lowerLeft) + " " + unit);
    Log.debug("Camera: upper right corner of subfield at " + system + " = " +
              pairText(points.upperRight) + " " + unit);
}

// Takes the three points from millimetres to tangent-plane angles to right ascension and
// declination, logging each stage, with degrees used only for the log. The footprint is the sky
// position of the centre and half the angular distance between the two corners.
Camera::SkyFootprint Camera::footprintOnSky(const Detector& detector) const {
    const SubfieldPoints planar = undistortedSubfieldPoints(detector);
    logSubfieldPoints(planar, "(Xmm, Ymm)", "mm");

    const SubfieldPoints angular = planar.map([this](const std::pair<double, double>& p) {
        return planarToAngularFocalPlaneCoordinates(p.first, p.second);
    });
    logSubfieldPoints(angular, "(Xrad, Yrad)", "rad");

    const SubfieldPoints onSky = angular.map([this](const std::pair<double, double>& p) {
        return angularFocalPlaneToSkyCoordinates(p.first, p.second);
    });
    const auto inDegrees = [](const std::pair<double, double>& p) {
        return std::make_pair(rad2deg(p.first), rad2deg(p.second));
    };
    logSubfieldPoints(onSky.map(inDegrees), "(alpha, delta)", "deg");

    const SkyCoordinates lowerLeftSky(onSky.lowerLeft.first, onSky.lowerLeft.second, 1.0);
    const SkyCoordinates upperRightSky(onSky.upperRight.first, onSky.upperRight.second, 1.0);
    const double semiDiagonal = 0.5 * angularDistanceBetween(lowerLeftSky, upperRightSky, 1.0);
    Log.debug("Camera: semi-diagonal of subfield = " + fixed(rad2deg(semiDiagonal)) + " deg");

    return {onSky.centre.first, onSky.centre.second, semiDiagonal};
}

StarCatalog Camera::starsOnAndNear(const SkyFootprint& footprint) {
    // A tenth of the semi-diagonal beyond the corners.
    const StarCatalog stars = sky.getStarsWithinRadiusFrom(footprint.ra, footprint.dec,
                                                           1.1 * footprint.semiDiagonal, 1.0);
    char found[96];
    std::snprintf(found, sizeof(found), "Camera: Found %ld stars on and near the subfield",
                  static_cast<long>(stars.size()));
    Log.info(found);
    return stars;
}

void Camera::addStarlight(Detector& detector, const StarCatalog& stars, double startTime,
                          double exposureTime, StarRecords& records) {
    // Photons per second of a star of V magnitude 0.
    const double photonRateOfMagnitudeZero = fluxm0 * throughputBandwidth *
                                             telescope.getTransmissionEfficiency() *
                                             telescope.getLightCollectingArea();

    // An exposure of 25 s with a 10 s heartbeat runs steps of 10, 10 and 5 s.
    double step = std::min(exposureTime, telescope.getHeartbeatInterval());
    const double end = startTime + exposureTime;
    double time = startTime;  // [s], the start of the current step
    while (time < end) {
        // The last step ends exactly at the end, so the steps sum to the exposure time.
        step = std::min(step, end - time);
        // A step that cannot advance the clock would never end the exposure.
        if (!(step > 0.0) || time + step == time) {
            throw IllegalArgumentException(
                "Camera: cannot expose the detector in time steps of " +
                StringUtilities::dtos(step, true) + " s at time " + fixed(time) +
                " s; the telescope's heartbeat interval must be a positive step.");
        }

        // The pointing is moved to the step's start before any star is projected, since
        // skyToAngularFocalPlaneCoordinates reads it.
        telescope.updatePointingCoordinates(time);
        addStarlightOfOneStep(detector, stars, photonRateOfMagnitudeZero, step, records);

        time = time + step;
    }
}

// The full chain from the sky to a detector position: projection at the current pointing, scaling
// by the focal length to millimetres, then distortion when it is enabled.
std::pair<double, double> Camera::skyToDetectorFocalPlaneCoordinates(double ra, double dec) const {
    const auto angular = skyToAngularFocalPlaneCoordinates(ra, dec);
    std::pair<double, double> position =
        angularToPlanarFocalPlaneCoordinates(angular.first, angular.second);
    if (includeFieldDistortion) {
        position = planarToDistortedFocalPlaneCoordinates(position.first, position.second);
    }
    return position;
}

void Camera::addStarlightOfOneStep(Detector& detector, const StarCatalog& stars,
                                   double photonRateOfMagnitudeZero, double step,
                                   StarRecords& records) {
    for (unsigned int i = 0; i < stars.size(); ++i) {
        const Star star = stars[i];
        const auto position = skyToDetectorFocalPlaneCoordinates(star.ra, star.dec);
        // Floored to whole photons. A V = 5 star gets 10^-2 of the magnitude-0 rate times the
        // step; with a rate of 123450 per second and a 1 s step, 1234.5 becomes 1234.
        const double flux =
            std::floor(std::pow(10.0, -0.4 * star.vmag) * photonRateOfMagnitudeZero * step);
        // Finite factors can still give a product that is not, also for a star off the map.
        if (!std::isfinite(flux)) {
            throw IllegalArgumentException(
                "Camera: star " + std::to_string(star.id) + " of V magnitude " +
                checks::formatNumber(star.vmag) + " brings " + checks::formatNumber(flux) +
                " photons in a time step of " + checks::formatNumber(step) +
                " s: its flux must be finite (a star of V magnitude 0 brings " +
                checks::formatNumber(photonRateOfMagnitudeZero) +
                " photons per second, \"ObservingParameters/Fluxm0\" times "
                "\"Camera/ThroughputBandwidth\", \"Telescope/TransmissionEfficiency\" and "
                "\"Telescope/LightCollectingArea\").");
        }
        // The row and column returned are those the detector assigned to this position.
        const auto [inside, row, column] = detector.addFlux(position.first, position.second, flux);
        // A star off the map adds nothing and is not recorded for this step.
        if (inside) {
            // Sums run over the steps in which the star was on the map. The first four entries are
            // later divided by the step count in record[5]; the flux stays a total.
            StarRecord& record = records[star.id];
            record[0] += position.first;
            record[1] += position.second;
            record[2] += row;
            record[3] += column;
            record[4] += flux;
            record[5] += 1.0;
        }
    }
}

double Camera::addSkyBackground(Detector& detector, const SkyFootprint& footprint,
                                double exposureTime) {
    // A negative skyBackground selects the sky model; otherwise it is photons per pixel per
    // second, so 12.5 over 3 s gives floor(37.5) = 37 per pixel.
    if (skyBackground < 0.0) {
        return addSkyModelBackground(detector, footprint, exposureTime);
    }
    const double background = std::floor(skyBackground * exposureTime);  // [photons / pixel]
    if (!std::isfinite(background)) {
        throw IllegalArgumentException(
            "Camera: the sky background of \"ObservingParameters/SkyBackground\" " +
            checks::formatNumber(skyBackground) + " photons per pixel and second over " +
            checks::formatNumber(exposureTime) + " s is " + checks::formatNumber(background) +
            " photons per pixel: it must be finite.");
    }
    detector.addFlux(background);
    // The log shows the value before it was rounded down.
    Log.debug("Camera: user-given sky background flux = " + fixed(exposureTime * skyBackground) +
              " photons/pixel/exposure");
    // The value returned goes into the background history.
    return background;
}

double Camera::addSkyModelBackground(Detector& detector, const SkyFootprint& footprint,
                                     double exposureTime) {
    // Energy of one photon at the band centre, hc / lambda: 600 nm gives about 3.31e-19 J.
    // Dividing by it turns the energies into photon counts.
    const double photonEnergy =
        kPlanckTimesSpeedOfLight / (throughputLambdaC * Constants::METRES_PER_NANOMETRE);  // [J]
    const auto [lambda1, lambda2] = passbandLimits();                                      // [m]
    const double pixelSolidAngle = detector.getSolidAngleOfOnePixel(plateScale);           // [sr]
    const double transmission = telescope.getTransmissionEfficiency();
    const double area = telescope.getLightCollectingArea();

    // Each flux is scaled by exposure time, transmission, collecting area and one pixel's solid
    // angle, giving one value per pixel for the whole subfield at the footprint's centre.
    const double zodiacal = sky.zodiacalFlux(footprint.ra, footprint.dec, lambda1, lambda2) *
                            exposureTime * transmission * area * pixelSolidAngle / photonEnergy;
    const double stellar =
        sky.stellarBackgroundFlux(footprint.ra, footprint.dec, lambda1, lambda2) * exposureTime *
        transmission * area * pixelSolidAngle / photonEnergy;
    // The sum is floored, not each part, and it is this floored value that the detector receives.
    const double background = std::floor(zodiacal + stellar);
    if (!std::isfinite(background)) {
        throw IllegalArgumentException(
            "Camera: the sky background from the sky model is " + checks::formatNumber(background) +
            " photons per pixel (zodiacal light " + checks::formatNumber(zodiacal) +
            " plus background starlight " + checks::formatNumber(stellar) + ", over a pixel of " +
            checks::formatNumber(pixelSolidAngle) + " sr): it must be finite.");
    }
    detector.addFlux(background);

    Log.debug("Camera: zodiacal flux level in subfield = " + fixed(zodiacal) +
              " photons/pixel/exposure");
    Log.debug("Camera: stellar background flux level in subfield = " + fixed(stellar) +
              " photons/pixel/exposure");
    return background;
}

void Camera::requireWorkableExposure(double exposureTime) {
    // refuse throws, so each later check sees only a finite, non-negative time.
    auto refuse = [exposureTime](const std::string& requirement) {
        throw IllegalArgumentException(
            "Camera: cannot expose the detector for an exposure time of " +
            checks::formatNumber(exposureTime) + " s: it must be " + requirement + ".");
    };
    if (!std::isfinite(exposureTime)) {
        refuse("finite");
    }
    // A negative one would subtract the sky background and end before it began.
    if (exposureTime < 0.0) {
        refuse("at least 0");
    }
    // No step runs for an exposure time of 0; a step that is not positive is refused by the loop
    // itself.
    const double step = std::min(exposureTime, telescope.getHeartbeatInterval());
    if (exposureTime > 0.0 && step > 0.0) {
        // ceil counts a shorter last step too: 25 s in 10 s steps is 3 steps.
        checks::requireFeasibleTimeSteps(
            kOwner, std::ceil(exposureTime / step),
            [&] {
                return "an exposure time of " + checks::formatNumber(exposureTime) +
                       " s in time steps of " + checks::formatNumber(step) +
                       " s (the telescope's heartbeat interval, \"Telescope/DriftTimeScale\" / 20)";
            },
            "shorten the exposure or lengthen \"Telescope/DriftTimeScale\"");
        requireFeasibleJitterSteps(exposureTime, step);
    }
}

void Camera::requireFeasibleJitterSteps(double exposureTime, double step) {
    // Each step's pointing update advances the platform's jitter in steps of its own: the bound
    // is on all of them, not on one update.
    const double cameraSteps = std::ceil(exposureTime / step);
    // For example, 3 camera steps of 50 jitter steps each are checked as 150 steps. When an update
    // takes at most one jitter step, the total cannot exceed the camera steps already checked.
    const double jitterSteps = telescope.jitterStepsPerUpdate(step);
    if (jitterSteps <= 1.0) {
        return;
    }
    checks::requireFeasibleTimeSteps(
        kOwner, cameraSteps * jitterSteps,
        [&] {
            return "an exposure time of " + checks::formatNumber(exposureTime) + " s in " +
                   checks::formatNumber(cameraSteps) + " time steps of " +
                   checks::formatNumber(step) +
                   " s (the telescope's heartbeat interval, \"Telescope/DriftTimeScale\" / 20), "
                   "each in " +
                   checks::formatNumber(jitterSteps) +
                   " jitter steps (the jitter's heartbeat interval, \"Platform/JitterTimeScale\" "
                   "/ 20),";
        },
        "shorten the exposure or lengthen \"Platform/JitterTimeScale\"");
}

// Runs before any light is added. It returns quietly in the cases other code handles, and throws
// only when a step is too short to move the clock at the exposure's end.
void Camera::requireDistinctTimeSteps(double startTime, double exposureTime) {
    const double step = std::min(exposureTime, telescope.getHeartbeatInterval());
    const double end = startTime + exposureTime;
    // No step runs for an exposure time of 0.
    if (!(step > 0.0)) {
        return;
    }
    // An end that is not finite is the detector's to refuse, with its read-out.
    if (!std::isfinite(end)) {
        return;
    }
    // Doubles are spaced most widely at the end. Unless a step is longer than that spacing, the
    // end (and with it the last step) is off by as much as half a step, and a step of half the
    // spacing vanishes in the sum: at 1e17 s, 16 s apart, an exposure of 5 s ends where it began.
    const double spacing = std::nextafter(end, std::numeric_limits<double>::infinity()) - end;
    if (step > spacing) {
        return;
    }
    throw IllegalArgumentException(
        "Camera: cannot expose the detector from " + checks::formatNumber(startTime) + " s for " +
        checks::formatNumber(exposureTime) + " s in time steps of " + checks::formatNumber(step) +
        " s: at its end, " + checks::formatNumber(end) + " s, times are " +
        checks::formatNumber(spacing) +
        " s apart, so that its time steps cannot be told from the times they start at; start it "
        "earlier (a long \"CCD/ReadoutTime\" moves every next exposure's start) or take longer "
        "steps.");
}

void Camera::flushOutput() {
    flushRecorded([this] { writeRecords(); });
}

// Writes only the kept records, not pending ones: the start times, one group per start time, a
// catalogue of every star that appeared, and the background history.
void Camera::writeRecords() {
    // "HDf5" stays: the log texts are part of the interface.
    Log.info("Camera: Flushing output to HDf5 file.");
    HDF5File::Batch records(hdf5File, "the camera's star records and sky background");

    std::vector<double> times;
    for (const auto& exposure : starPositions) {
        times.push_back(exposure.first);
    }
    if (times.empty()) {
        Log.warning("Camera: No star positions to write to HDF5 file.");
    } else {
        // Time[k] is the start time of group k's Exposure group, since both follow the order in
        // which starPositions iterates.
        hdf5File.writeArray("StarPositions/", "Time", times.data(), static_cast<int>(times.size()));
    }

    // The set gathers each star ID once across all exposures, in ascending order, for the
    // catalogue.
    std::set<unsigned int> allStarIDs;
    for (std::size_t k = 0; k < times.size(); ++k) {
        const std::string group = exposureGroupName(k);
        hdf5File.createGroup(group);

        std::vector<unsigned int> starIDs;
        std::vector<double> x, y, row, column, flux;
        for (const auto& [id, record] : starPositions[times[k]]) {
            // record[5] is at least 1 for each stored star, since an entry is only made in a step
            // where the star lands, and that step counts itself.
            const double steps = record[5];
            starIDs.push_back(id);
            x.push_back(record[0] / steps);
            y.push_back(record[1] / steps);
            row.push_back(record[2] / steps);
            column.push_back(record[3] / steps);
            // The flux is the total number of photons over the exposure, not an average.
            flux.push_back(record[4]);
            allStarIDs.insert(id);
        }

        if (!starIDs.empty()) {
            const int n = static_cast<int>(starIDs.size());
            hdf5File.writeArray(group, "starID", starIDs.data(), n);
            hdf5File.writeArray(group, "xFPmm", x.data(), n);
            hdf5File.writeArray(group, "yFPmm", y.data(), n);
            hdf5File.writeArray(group, "rowPix", row.data(), n);
            hdf5File.writeArray(group, "colPix", column.data(), n);
            hdf5File.writeArray(group, "flux", flux.data(), n);
        }
    }

    hdf5File.createGroup("/StarCatalog");
    if (!allStarIDs.empty()) {
        std::vector<unsigned int> ids(allStarIDs.begin(), allStarIDs.end());
        std::vector<double> ra, dec, vmag;
        for (const unsigned int id : ids) {
            // Coordinates are requested with Constants::DEGREES_PER_RADIAN as the factor.
            const auto coordinates =
                sky.getCoordinatesOfStarWithID(static_cast<int>(id), Constants::DEGREES_PER_RADIAN);
            ra.push_back(coordinates.first);
            dec.push_back(coordinates.second);
            vmag.push_back(sky.getVmagnitudeOfStarWithID(static_cast<int>(id)));
        }
        const int n = static_cast<int>(ids.size());
        hdf5File.writeArray("StarCatalog/", "starIDs", ids.data(), n);
        hdf5File.writeArray("StarCatalog/", "RA", ra.data(), n);
        hdf5File.writeArray("StarCatalog/", "Dec", dec.data(), n);
        hdf5File.writeArray("StarCatalog/", "Vmag", vmag.data(), n);
    }

    // Written even when empty; it holds one value per exposure.
    hdf5File.writeArray("Background/", "skyBackground", skyBackgroundHistory.data(),
                        static_cast<int>(skyBackgroundHistory.size()));
    // The batch is written out only after every array has been queued.
    records.writeOut();
}
