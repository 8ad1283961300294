#include "Detector.h"

#include "Camera.h"
#include "ChargeTransfer.h"
#include "ConfigurationChecks.h"
#include "ConfigurationParameters.h"
#include "DetectorEffects.h"
#include "DetectorMemory.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "Logger.h"
#include "Units.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string>

namespace {

namespace checks = ConfigurationChecks;

const std::string kOwner = "Detector";

// Scalars that multiply the single-precision maps must be finite once rounded to single
// precision; a larger one turns every element into infinity (or NaN where it meets a zero).
constexpr double kLargestSingle = std::numeric_limits<float>::max();
const std::string kSingleRequirement = "finite and at most " +
                                       checks::formatNumber(std::numeric_limits<float>::max()) +
                                       " in magnitude, the single-precision range of the maps";

// The pixel's area (and with it its solid angle) must stay finite.
constexpr double kLargestPixelSize = 1e154;  // [micrometre]

// The normal deviates drawn for the readout noise stay below ten standard deviations.
constexpr double kLargestReadoutNoise = kLargestSingle / 10.0;

// A Poisson deviate of a mean of 2^63 or more does not fit the 64-bit result: the standard
// library's rejection method then rejects every draw and never returns.
constexpr double kLargestPoissonMean = 9223372036854775808.0;  // 2^63, excluded

// Refuses, before anything is drawn, a map holding an element that addPhotonNoise() could not
// draw: a mean that is not finite, or one the 64-bit deviates cannot hold.
void requireDrawablePhotonMeans(const arma::Mat<float>& map, const std::string& mapName) {
    DetectorEffects::requireNoElementFails(
        map,
        [](float mean) {
            return DetectorEffects::isNotFinite(mean) ||
                   !(static_cast<double>(mean) < kLargestPoissonMean);
        },
        [&mapName](arma::uword row, arma::uword column, float mean) {
            return "Detector: cannot add photon noise to element (" + std::to_string(row) + ", " +
                   std::to_string(column) + ") of the " + mapName + ": its mean of " +
                   checks::formatNumber(mean) + " photons is not a finite number below 2^63 = " +
                   checks::formatNumber(kLargestPoissonMean) +
                   ", the range of the 64-bit deviates.";
        });
}

std::string pixelName(arma::uword row, arma::uword column) {
    return "pixel (" + std::to_string(row) + ", " + std::to_string(column) + ")";
}

// Six digits at least, zero-filled: 0 -> "000000", 1234567 -> "1234567".
std::string sixDigits(int number) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%06d", number);
    return buffer;
}

// Runs an optional step of an exposure, logging at DEBUG whether it was applied.
template <typename Step>
void runIfIncluded(bool included, const std::string& appliedMessage,
                   const std::string& skippedMessage, Step step) {
    if (included) {
        Log.debug(appliedMessage);
        step();
    } else {
        Log.debug(skippedMessage);
    }
}

// The fraction of an exposure's light that the open-shutter smear adds: the read-out time over
// the exposure time (in single precision, as the read-out takes it), rounded to single precision.
float openShutterSmearRatio(double readoutTime, float exposureTime) {
    return static_cast<float>(readoutTime / exposureTime);
}

// A ratio beyond single precision would smear infinite light into every pixel (NaN into a
// column without light).
void requireFiniteSmearRatio(double readoutTime, float exposureTime) {
    const float ratio = openShutterSmearRatio(readoutTime, exposureTime);
    if (!std::isfinite(ratio)) {
        throw IllegalArgumentException(
            "Detector: cannot apply open-shutter smearing to an exposure time of " +
            checks::formatNumber(exposureTime) +
            " s with a read-out time (\"CCD/ReadoutTime\") of " +
            checks::formatNumber(readoutTime) + " s: their ratio, " + checks::formatNumber(ratio) +
            " in single precision, must be finite.");
    }
}

}  // namespace

Detector::Detector(ConfigurationParameters& parameters, HDF5File& hdf5File, Camera& camera)
    : HDF5Writer(hdf5File), camera(&camera) {
    // The detector's own configuration and groups, whatever a subclass overrides.
    Detector::configure(parameters);
    HDF5File::Batch output(hdf5File, "the detector's groups, flat field and vignetting map");
    Detector::initHDF5Groups();

    pixelMap.zeros(numSubFieldRows, numSubFieldColumns);
    subPixelMap.zeros(numSubPixelRows, numSubPixelColumns);
    biasMap.zeros(numBiasRows, numSubFieldColumns);
    smearingMap.zeros(numSmearingRows, numSubFieldColumns);
    flatfieldMap.ones(numSubPixelRows, numSubPixelColumns);
    vignettingMap.ones(numSubFieldRows, numSubFieldColumns);

    Detector::generateFlatfieldMap();
    Detector::generateVignettingMap();
    output.writeOut();

    // Seeded last, so the noise sequences do not depend on what construction draws.
    photonNoiseGenerator.seed(static_cast<std::uint32_t>(photonNoiseSeed));
    readoutNoiseGenerator.seed(static_cast<std::uint32_t>(readOutNoiseSeed));
}

Detector::~Detector() {
    logFailureOf([this] { Detector::flushOutput(); }, "Detector: flushing output failed");
}

void Detector::configure(ConfigurationParameters& parameters) {
    constexpr double kLargest = std::numeric_limits<double>::max();
    constexpr double kSmallestPositive = std::numeric_limits<double>::denorm_min();

    originOffsetX = checks::getFiniteDouble(parameters, kOwner, "CCD/OriginOffsetX");
    originOffsetY = checks::getFiniteDouble(parameters, kOwner, "CCD/OriginOffsetY");
    orientationAngle = deg2rad(checks::getFiniteDouble(parameters, kOwner, "CCD/Orientation"));
    // The whole CCD's size: no operation uses it, but a configuration without it is refused like
    // one without any other key.
    numRowsCCD = parameters.getInteger("CCD/NumRows");
    numColumnsCCD = parameters.getInteger("CCD/NumColumns");
    pixelSize = checks::getDoubleWithin(
        parameters, kOwner, "CCD/PixelSize", kSmallestPositive, kLargestPixelSize,
        "positive and at most " + checks::formatNumber(kLargestPixelSize) +
            " micrometres, so that the pixel area stays finite");
    const int configuredGain = parameters.getInteger("CCD/Gain");
    if (configuredGain < 1) {
        checks::rejectValue(kOwner, "CCD/Gain", std::to_string(configuredGain), "at least 1");
    }
    gain = static_cast<double>(configuredGain);
    // A negative efficiency would turn the charge negative.
    quantumEfficiency = checks::requireWithin(
        kOwner, "CCD/QuantumEfficiency",
        checks::getDoubleWithin(parameters, kOwner, "CCD/QuantumEfficiency", -kLargestSingle,
                                kLargestSingle, kSingleRequirement),
        0.0, kLargestSingle, "at least 0");
    fullWellSaturation = checks::getNonNegativeLong(parameters, kOwner, "CCD/FullWellSaturation");
    digitalSaturationLimit =
        checks::getNonNegativeLong(parameters, kOwner, "CCD/DigitalSaturation");
    readoutNoiseSigma = checks::getDoubleWithin(
        parameters, kOwner, "CCD/ReadoutNoise", 0.0, kLargestReadoutNoise,
        "at least 0 and at most " + checks::formatNumber(kLargestReadoutNoise) +
            ", so that its deviates fit the single-precision maps");
    electronicOffset = checks::getCount(parameters, kOwner, "CCD/ElectronicOffset", 0);
    // A negative read-out time would start the next exposure before this one ended, which the
    // telescope refuses with a fatal exit in the middle of the run.
    readoutTime = checks::getDoubleWithin(parameters, kOwner, "CCD/ReadoutTime", 0.0, kLargest,
                                          "finite and at least 0 s");
    // The flat field spans [1 - p, 1]: a larger amplitude gives negative responses, a negative
    // one turns the span upside down.
    flatfieldPtPNoise = checks::requireWithin(
        kOwner, "CCD/FlatfieldPtPNoise",
        checks::getDoubleWithin(parameters, kOwner, "CCD/FlatfieldPtPNoise", -kLargestSingle,
                                kLargestSingle, kSingleRequirement),
        0.0, 1.0, "between 0 and 1");
    cteMean =
        checks::getDoubleWithin(parameters, kOwner, "CCD/CTEMean", 0.0, 1.0, "between 0 and 1");
    includeFlatfield = parameters.getBoolean("CCD/IncludeFlatfield");
    includePhotonNoise = parameters.getBoolean("CCD/IncludePhotonNoise");
    includeReadoutNoise = parameters.getBoolean("CCD/IncludeReadoutNoise");
    includeCTIeffects = parameters.getBoolean("CCD/IncludeCTIeffects");
    includeOpenShutterSmearing = parameters.getBoolean("CCD/IncludeOpenShutterSmearing");
    includeVignetting = parameters.getBoolean("CCD/IncludeVignetting");
    writeSubPixelImagesToHDF5 = parameters.getBoolean("CCD/WriteSubPixelImagesToHDF5");
    includeConvolution = parameters.getBoolean("CCD/IncludeConvolution");
    includeFullWellSaturation = parameters.getBoolean("CCD/IncludeFullWellSaturation");
    includeDigitalSaturation = parameters.getBoolean("CCD/IncludeDigitalSaturation");
    // The fixed sequence of keys holds this switch twice; the second read gives the same value.
    writeSubPixelImagesToHDF5 = parameters.getBoolean("CCD/WriteSubPixelImagesToHDF5");
    zeroPointRow = checks::getCount(parameters, kOwner, "SubField/ZeroPointRow", 0);
    zeroPointColumn = checks::getCount(parameters, kOwner, "SubField/ZeroPointColumn", 0);
    numSubFieldRows = checks::getCount(parameters, kOwner, "SubField/NumRows", 1);
    numSubFieldColumns = checks::getCount(parameters, kOwner, "SubField/NumColumns", 1);
    numBiasRows = checks::getCount(parameters, kOwner, "SubField/NumBiasPrescanRows", 0);
    numSmearingRows = checks::getCount(parameters, kOwner, "SubField/NumSmearingOverscanRows", 0);
    subPixelsPerPixel = checks::getCount(parameters, kOwner, "SubField/SubPixels", 1);
    readOutNoiseSeed = parameters.getLong("RandomSeeds/ReadOutNoiseSeed");
    photonNoiseSeed = parameters.getLong("RandomSeeds/PhotonNoiseSeed");
    flatFieldSeed = parameters.getLong("RandomSeeds/FlatFieldSeed");

    // The sub-pixel map's sizes must fit the 32-bit counts (and the convolver's int sizes).
    const std::uint64_t maximumSize = std::numeric_limits<int>::max();
    const std::uint64_t rows = std::uint64_t{numSubFieldRows} * subPixelsPerPixel;
    const std::uint64_t columns = std::uint64_t{numSubFieldColumns} * subPixelsPerPixel;
    if (rows > maximumSize || columns > maximumSize) {
        checks::rejectValue(kOwner, "SubField/SubPixels", std::to_string(subPixelsPerPixel),
                            "small enough for a sub-pixel map of at most " +
                                std::to_string(maximumSize) + " rows and columns");
    }
    DetectorMemory::requireMemoryFor(
        {static_cast<double>(numSubFieldRows), static_cast<double>(numSubFieldColumns),
         static_cast<double>(subPixelsPerPixel), static_cast<double>(numBiasRows),
         static_cast<double>(numSmearingRows), camera->getRebinnedPsfSide(subPixelsPerPixel)},
        includeConvolution, writeSubPixelImagesToHDF5, includeCTIeffects);
    numSubPixelRows = numSubFieldRows * subPixelsPerPixel;
    numSubPixelColumns = numSubFieldColumns * subPixelsPerPixel;
}

void Detector::initHDF5Groups() {
    Log.debug("Detector: initialising HDF5 groups");
    hdf5File.createGroup("/Images");
    hdf5File.createGroup("/BiasMaps");
    hdf5File.createGroup("/SmearingMaps");
    hdf5File.createGroup("/Flatfield");
    hdf5File.createGroup("/Vignetting");
    if (writeSubPixelImagesToHDF5) {
        hdf5File.createGroup("/SubPixelImages");
    }
}

// ---- Geometry ---------------------------------------------------------------------------------

SubfieldGeometry Detector::subfieldGeometry() const {
    return {originOffsetX, originOffsetY,   orientationAngle, pixelSize,
            zeroPointRow,  zeroPointColumn, numSubFieldRows,  numSubFieldColumns};
}

std::tuple<double, double, double, double, double, double, double, double>
Detector::getPlanarFocalPlaneCoordinatesOfSubfieldCorners() const {
    const SubfieldGeometry::Corners corners = subfieldGeometry().corners();
    return {corners.lowerLeft.first,   corners.lowerLeft.second, corners.lowerRight.first,
            corners.lowerRight.second, corners.upperRight.first, corners.upperRight.second,
            corners.upperLeft.first,   corners.upperLeft.second};
}

bool Detector::isInSubPixelMap(double row, double column) const {
    return 0.0 <= column && 0.0 <= row && column < static_cast<double>(numSubPixelColumns) &&
           row < static_cast<double>(numSubPixelRows);
}

double Detector::getOrientationAngle() const { return orientationAngle; }

bool Detector::psfIsSet() const { return subfieldPsfIsSet; }

// ---- Light from the camera --------------------------------------------------------------------

std::tuple<bool, double, double> Detector::addFlux(double xFPmm, double yFPmm, double flux) {
    const auto pixel = planarFocalPlaneToPixelCoordinates(xFPmm, yFPmm);
    const double subPixels = subPixelsPerPixel;
    const double subRow = std::round((pixel.first - zeroPointRow) * subPixels);
    const double subColumn = std::round((pixel.second - zeroPointColumn) * subPixels);
    const bool inside = isInSubPixelMap(subRow, subColumn);
    if (inside) {
        float& element =
            subPixelMap(static_cast<arma::uword>(subRow), static_cast<arma::uword>(subColumn));
        element = static_cast<float>(static_cast<double>(element) + flux);
    }
    return {inside, subRow / subPixels, subColumn / subPixels};
}

void Detector::addFlux(double fluxPerPixel) {
    const double subPixels = subPixelsPerPixel;
    subPixelMap += static_cast<float>(fluxPerPixel / subPixels / subPixels);
}

void Detector::convolveWithPsf() {
    if (!includeConvolution) {
        Log.debug("Detector: no convolution applied.");
        return;
    }
    if (!subfieldPsfIsSet) {
        Log.debug("Detector: PSF of the sub-field not prepared yet; preparing it now.");
        setPsfForSubfield();
    }
    Log.debug("Detector: convolving subPixelMap with PSF.");
    convolver.convolve(subPixelMap, subPixelMap, 0.0);
}

void Detector::setPsfForSubfield() {
    const auto centre = getPlanarFocalPlaneCoordinatesOfSubfieldCenter();
    arma::Mat<float> psf = camera->getRebinnedPsfForPlanarFocalPlaneCoordinates(
        centre.first, centre.second, subPixelsPerPixel, orientationAngle);
    convolver.initialise(static_cast<int>(numSubPixelRows), static_cast<int>(numSubPixelColumns),
                         psf);
    subfieldPsf = psf;
    subfieldPsfIsSet = true;
}

// ---- Maps and output --------------------------------------------------------------------------

arma::Mat<float> Detector::getSubfield() const { return pixelMap; }

void Detector::setSubfield(const arma::Mat<float>& subfield) {
    if (subfield.n_rows != pixelMap.n_rows || subfield.n_cols != pixelMap.n_cols) {
        exitWithError("Detector: setSubfield with incompatible array shape: (" +
                      std::to_string(subfield.n_rows) + ", " + std::to_string(subfield.n_cols) +
                      ") != (" + std::to_string(numSubFieldRows) + ", " +
                      std::to_string(numSubFieldColumns) + ")");
    }
    pixelMap = subfield;
}

void Detector::writePixelMapsToHDF5() {
    const std::string number = sixDigits(exposureNumber);
    hdf5File.writeArray("/Images", "image" + number, pixelMap);
    hdf5File.writeArray("/SmearingMaps", "smearingMap" + number, smearingMap);
    hdf5File.writeArray("/BiasMaps", "biasMap" + number, biasMap);
    ++exposureNumber;
}

void Detector::writeSubPixelMapToHDF5() {
    hdf5File.writeArray("/SubPixelImages", "subPixelImage" + sixDigits(subPixelImageNumber),
                        subPixelMap);
    ++subPixelImageNumber;
}

std::array<arma::Mat<float>*, 3> Detector::readOutMaps() {
    return {&pixelMap, &biasMap, &smearingMap};
}

// ---- Exposure and light integration -----------------------------------------------------------

double Detector::takeExposure(double startTime, double exposureTime) {
    // Before anything of the exposure: a negative time would also run the read-out end, and with
    // it the next exposure's start, backwards.
    camera->requireWorkableExposure(exposureTime);
    // (exposure + read-out) + start, in this order: another order can differ in the last bit
    // of the end time, from which the next exposure starts.
    const double readOutEnd = (exposureTime + readoutTime) + startTime;  // s
    // Also refused before anything of the exposure: an end that is not finite gives the next
    // exposure no time to start from, and a smear ratio that is not finite would fill the maps
    // with infinite light.
    if (!std::isfinite(readOutEnd)) {
        throw IllegalArgumentException(
            "Detector: cannot take an exposure starting at " + checks::formatNumber(startTime) +
            " s with an exposure time of " + checks::formatNumber(exposureTime) +
            " s and a read-out time (\"CCD/ReadoutTime\") of " + checks::formatNumber(readoutTime) +
            " s: the end of its read-out, " + checks::formatNumber(readOutEnd) +
            " s, must be finite.");
    }
    if (includeOpenShutterSmearing && static_cast<float>(exposureTime) > 0.0f) {
        requireFiniteSmearRatio(readoutTime, static_cast<float>(exposureTime));
    }
    // A start so late that the exposure's steps are lost in the sum: a long read-out time puts
    // every next exposure there.
    camera->requireDistinctTimeSteps(startTime, exposureTime);
    Log.info("Detector: Integrating light for exposure " + std::to_string(exposureNumber) +
             " with exposure time = " + std::to_string(exposureTime));
    // The camera holds its records of the exposure pending until the maps are written: an
    // exposure refused on the way leaves no records in the camera either.
    Camera::ExposureCommit cameraRecords(*camera);
    integrateLight(startTime, exposureTime);
    Log.info("Detector: Adding noise effects to exposure " + std::to_string(exposureNumber));
    // The read-out takes the exposure time rounded to single precision, and the open-shutter
    // smear divides by that float: the images depend on it bit for bit.
    readOut(static_cast<float>(exposureTime));
    // The exposure's maps are one change: a stopped run keeps all of them or none, and maps
    // that cannot be written leave none, and their numbers to the next exposure.
    const int imageNumber = exposureNumber;
    const int subPixelNumber = subPixelImageNumber;
    try {
        HDF5File::Batch maps(hdf5File, "the maps of exposure " + sixDigits(exposureNumber));
        Log.debug("Detector: Writing PixelMap, smearing map, and bias map #" +
                  std::to_string(exposureNumber) + " to HDF5 file.");
        writePixelMapsToHDF5();
        if (writeSubPixelImagesToHDF5) {
            Log.debug("Detector: Writing SubPixelMap " + std::to_string(subPixelImageNumber) +
                      " to HDF5 file.");
            writeSubPixelMapToHDF5();
        }
        maps.writeOut();
    } catch (...) {
        exposureNumber = imageNumber;
        subPixelImageNumber = subPixelNumber;
        throw;
    }
    cameraRecords.commit();
    return readOutEnd;
}

void Detector::integrateLight(double startTime, double exposureTime) {
    Log.debug("Detector: resetting subfield array for new exposure.");
    reset();
    camera->exposeDetector(*this, startTime, exposureTime);
    runIfIncluded(includeFlatfield, "Detector: applying Flatfield.",
                  "Detector: no flatfield applied.", [this] { applyFlatfield(); });
    Log.debug("Detector: rebinning subpixel map into pixel map.");
    rebin();
    runIfIncluded(includeVignetting, "Detector: applying vignetting",
                  "Detector: no vignetting applied.", [this] { applyVignetting(); });
    // Finite photons can still sum, with the flat field, to more than single precision holds; a
    // sub-pixel that is not finite makes its pixel's sum so too.
    DetectorEffects::requireNoElementFails(
        pixelMap, DetectorEffects::isNotFinite,
        [](arma::uword row, arma::uword column, float value) {
            return "Detector: the light integrated into " + pixelName(row, column) + " is " +
                   checks::formatNumber(value) + " photons: it must be finite.";
        });
}

void Detector::reset() {
    subPixelMap.zeros();
    pixelMap.zeros();
    biasMap.zeros();
    smearingMap.zeros();
}

void Detector::applyFlatfield() { subPixelMap %= flatfieldMap; }

void Detector::rebin() { DetectorEffects::sumBlocks(subPixelMap, subPixelsPerPixel, pixelMap); }

void Detector::applyVignetting() { pixelMap %= vignettingMap; }

void Detector::generateFlatfieldMap() {
    Log.info("Detector: generating flatfield map.");
    DetectorEffects::drawCorrelatedNoise(static_cast<std::uint32_t>(flatFieldSeed), numSubPixelRows,
                                         numSubPixelColumns, flatfieldMap);
    DetectorEffects::rescaleToPeakToPeak(flatfieldMap, flatfieldPtPNoise);
    Log.debug("Detector: writing IRNU to HDF5");
    hdf5File.writeArray("/Flatfield", "IRNU", flatfieldMap);

    arma::Mat<float> pixelFlatfield(numSubFieldRows, numSubFieldColumns);
    DetectorEffects::averageBlocks(flatfieldMap, subPixelsPerPixel, pixelFlatfield);
    Log.debug("Detector: writing PRNU to HDF5");
    hdf5File.writeArray("/Flatfield", "PRNU", pixelFlatfield);
}

void Detector::generateVignettingMap() {
    Log.info("Detector: generating vignetting map.");
    const SubfieldGeometry geometry = subfieldGeometry();
    for (unsigned int i = 0; i < numSubFieldRows; ++i) {
        for (unsigned int j = 0; j < numSubFieldColumns; ++j) {
            // The factor of the pixel's corner with the lower row and column, not of its centre:
            // the vignetting map is part of the interface.
            const unsigned int ccdRow = zeroPointRow + i;
            const unsigned int ccdColumn = zeroPointColumn + j;
            const auto planar = geometry.pixelToPlanarFocalPlaneCoordinates(ccdRow, ccdColumn);
            const auto angular =
                camera->planarToAngularFocalPlaneCoordinates(planar.first, planar.second);
            const double distance =
                camera->getGnomonicRadialDistanceFromOpticalAxis(angular.first, angular.second);
            const double cosine = std::cos(distance);
            vignettingMap(i, j) = static_cast<float>(cosine * cosine);
        }
    }
    Log.debug("Detector: writing vignetting map to HDF5");
    hdf5File.writeArray("/Vignetting", "vignettingMap", vignettingMap);
}

// ---- Read-out ---------------------------------------------------------------------------------

void Detector::readOut(float exposureTime) {
    applyQuantumEfficiency();
    runIfIncluded(includePhotonNoise, "Detector: adding photon noise",
                  "Detector: no photon noise added.", [this] { addPhotonNoise(); });
    // "aplying" stays: the log texts are part of the interface.
    runIfIncluded(includeFullWellSaturation, "Detector: aplying full well saturation.",
                  "Detector: no full well saturation applied.",
                  [this] { applyFullWellSaturation(); });
    runIfIncluded(includeCTIeffects, "Detector: applying charge transfer inefficiency",
                  "Detector: no charge transfer inefficiency applied.", [this] { applyCte(); });
    runIfIncluded(includeOpenShutterSmearing, "Detector: applying open shutter smearing.",
                  "Detector: no open shutter smearing applied.",
                  [this, exposureTime] { applyOpenShutterSmearing(exposureTime); });
    runIfIncluded(includeReadoutNoise, "Detector: adding readout noise.",
                  "Detector: no readout noise added.", [this] { addReadoutNoise(); });
    applyGain();
    addElectronicOffset();
    for (arma::Mat<float>* map : readOutMaps()) {
        DetectorEffects::roundDown(*map);
    }
    runIfIncluded(includeDigitalSaturation,
                  "Detector: applying digital saturation to pixelMap, biasMap and smearingMap "
                  "(digitalSaturationLimit=" +
                      std::to_string(digitalSaturationLimit) + ")",
                  "Detector: no digital saturation applied.", [this] { applyDigitalSaturation(); });
}

void Detector::applyQuantumEfficiency() {
    Log.debug("Detector: applying quantum efficiency to pixelMap (quantumEfficiency=" +
              std::to_string(quantumEfficiency) + ").");
    const float efficiency = static_cast<float>(quantumEfficiency);
    // Checked before the map changes: the same single-precision products as below.
    DetectorEffects::requireNoElementFails(
        pixelMap,
        [efficiency](float photons) { return DetectorEffects::isNotFinite(photons * efficiency); },
        [efficiency](arma::uword row, arma::uword column, float photons) {
            return "Detector: the quantum-efficiency product of " + pixelName(row, column) +
                   " is " + checks::formatNumber(photons * efficiency) + " electrons (" +
                   checks::formatNumber(photons) + " photons times \"CCD/QuantumEfficiency\" " +
                   checks::formatNumber(efficiency) + "): it must be finite.";
        });
    pixelMap *= efficiency;
}

void Detector::addPhotonNoise() {
    requireDrawablePhotonMeans(pixelMap, "pixel map");
    requireDrawablePhotonMeans(smearingMap, "smearing map");
    auto drawPhotons = [this](float& element) {
        // A Poisson mean must be positive; an empty (or unphysical negative) element keeps its
        // value and draws nothing.
        if (!(element > 0.0f)) {
            return;
        }
        photonNoiseDistribution = std::poisson_distribution<std::int64_t>(element);
        element = static_cast<float>(photonNoiseDistribution(photonNoiseGenerator));
    };
    DetectorEffects::forEachElementRowByRow(pixelMap, drawPhotons);
    DetectorEffects::forEachElementRowByRow(smearingMap, drawPhotons);
}

void Detector::applyFullWellSaturation() {
    Log.debug("Detector: applying full well saturation");
    DetectorEffects::bleedAboveFullWell(pixelMap, fullWellSaturation);
}

void Detector::applyCte() { ChargeTransfer::applyClosedForm(pixelMap, zeroPointRow, cteMean); }

void Detector::applyOpenShutterSmearing(float exposureTime) {
    if (!(exposureTime > 0.0f)) {
        Log.warning("Detector: open shutter smearing needs a positive exposure time (" +
                    std::to_string(exposureTime) + " s); not applied.");
        return;
    }
    requireFiniteSmearRatio(readoutTime, exposureTime);
    DetectorEffects::addOpenShutterSmear(pixelMap, smearingMap,
                                         openShutterSmearRatio(readoutTime, exposureTime));
}

void Detector::addReadoutNoise() {
    // A spread of 0 adds nothing, and the normal distribution needs a positive one.
    if (readoutNoiseSigma == 0.0) {
        return;
    }
    readoutNoiseDistribution.param(
        std::normal_distribution<double>::param_type(0.0, readoutNoiseSigma));
    readoutNoiseDistribution.reset();
    for (arma::Mat<float>* map : readOutMaps()) {
        DetectorEffects::forEachElementRowByRow(*map, [this](float& element) {
            element = static_cast<float>(static_cast<double>(element) +
                                         readoutNoiseDistribution(readoutNoiseGenerator));
        });
    }
}

void Detector::applyGain() {
    Log.debug("Detector: applying gain to pixelMap, biasMap and smearingMap (gain=" +
              std::to_string(gain) + ")");
    const float gainFloat = static_cast<float>(gain);
    for (arma::Mat<float>* map : readOutMaps()) {
        DetectorEffects::divideByGain(*map, gainFloat);
    }
}

void Detector::addElectronicOffset() {
    Log.debug("Detector: adding a bias to pixelMap, biasMap and smearingMap (electronicOffset=" +
              std::to_string(electronicOffset) + ")");
    const float offset = static_cast<float>(electronicOffset);
    for (arma::Mat<float>* map : readOutMaps()) {
        DetectorEffects::addOffset(*map, offset);
    }
}

void Detector::applyDigitalSaturation() {
    const float limit = static_cast<float>(digitalSaturationLimit);
    for (arma::Mat<float>* map : readOutMaps()) {
        DetectorEffects::clipAbove(*map, limit);
    }
}
