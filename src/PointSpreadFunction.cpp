#include "PointSpreadFunction.h"

#include "ArrayOperations.h"
#include "ConfigurationChecks.h"
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "FileUtilities.h"
#include "Logger.h"
#include "PsfData.h"
#include "StringUtilities.h"
#include "Units.h"

#include <H5Cpp.h>

#include <cmath>
#include <exception>
#include <limits>

namespace {

const std::string kPsfGroup = "/PSF";

namespace checks = ConfigurationChecks;

const std::string kOwner = "PointSpreadFunction";

// Most samples per detector pixel of a library map. The detector takes a whole number of them per
// sub-pixel, and finer sampling resolves nothing that a detector of any sub-pixel count sees; it
// bounds what a map of the configured width may cost before it is read.
constexpr unsigned long long kMostSamplesPerPixel = 256;

// How far a library map's sum may be from 1: a thousandth of each star's light (about a
// millimagnitude). Normalising leaves far less: rounding the samples to single precision moves
// the sum by at most 6e-8 (the test library's maps are within 1e-7), and a sum accumulated in
// single precision errs by at most 6e-8 per sample, a thousandth only at 16,000 samples. A map
// scaled to another total or to its peak misses 1 by orders of magnitude.
constexpr double kMapSumTolerance = 1e-3;

constexpr double kLargestOrientationDegrees = 360.0;

// Index of the tabulated field angle nearest to `degrees`; a tie goes to the lower index.
unsigned int nearestFieldAngleIndex(double degrees) {
    unsigned int best = 0;
    double smallestDifference = std::fabs(psfdata::radius(0) - degrees);
    for (unsigned int k = 1; k < psfdata::radius.n_elem; ++k) {
        const double difference = std::fabs(psfdata::radius(k) - degrees);
        if (difference < smallestDifference) {
            smallestDifference = difference;
            best = k;
        }
    }
    return best;
}

}  // namespace

PointSpreadFunction::PointSpreadFunction(ConfigurationParameters& configuration, HDF5File& hdf5File)
    : HDF5Writer(hdf5File),
      selected(false),
      rotated(false),
      gaussianModel(false),
      fromFileModel(false),
      subPixels(0),
      numberOfPixels(0),
      sigma(0.0),
      rotationAngle(0.0),
      requestedDistanceToOpticalAxis(-1.0),
      requestedRotationAngle(-1.0) {
    initHDF5Groups();
    configure(configuration);

    if (fromFileModel) {
        openPsfLibrary();
    }
}

PointSpreadFunction::~PointSpreadFunction() {
    // "HDf5" stays: the log texts are part of the interface.
    Log.info("PointSpreadFunction: Flushing output to HDf5 file.");
    if (selected) {
        logFailureOf([this] { rebinToPixels(); },
                     "PointSpreadFunction: could not write the pixel-rebinned PSF");
    }
    logFailureOf([this] { psfFile.close(); },
                 "PointSpreadFunction: could not close the PSF library");
}

void PointSpreadFunction::initHDF5Groups() {
    Log.debug("PointSpreadFunction: initialising HDF5 groups");
    hdf5File.createGroup(kPsfGroup);
}

void PointSpreadFunction::configure(ConfigurationParameters& configuration) {
    const std::string model = configuration.getString("PSF/Model");
    gaussianModel = (model == "Gaussian");
    fromFileModel = (model == "FromFile");

    if (gaussianModel) {
        // A width that is not finite makes the map NaN or flat; one that is narrower than a
        // sub-pixel is refused when the map is made (select).
        sigma = checks::getFiniteDouble(configuration, kOwner, "PSF/Gaussian/Sigma");
        // A map of no pixels would be empty, which nothing downstream can rebin or write.
        numberOfPixels = checks::getCount(configuration, kOwner, "PSF/Gaussian/NumberOfPixels", 1);
        // Zero sub-pixels per pixel would leave nothing to rebin the map by (a division by zero).
        subPixels = checks::getCount(configuration, kOwner, "SubField/SubPixels", 1);
        requireAllocatableGaussianMap();
    } else if (fromFileModel) {
        psfFilename = configuration.getAbsoluteFilename("PSF/FromFile/Filename");
        // The map's samples per pixel are its rows divided by this number.
        numberOfPixels = checks::getCount(configuration, kOwner, "PSF/FromFile/NumberOfPixels", 1);
        requestedDistanceToOpticalAxis =
            deg2rad(checks::getFiniteDouble(configuration, kOwner, "PSF/FromFile/DistanceToOA"));
        requestedRotationAngle =
            deg2rad(checks::getFiniteDouble(configuration, kOwner, "PSF/FromFile/RotationAngle"));
    } else {
        throw IllegalArgumentException("PointSpreadFunction: unknown PSF model \"" + model +
                                       "\" in \"PSF/Model\"; expected \"Gaussian\" or "
                                       "\"FromFile\".");
    }
}

void PointSpreadFunction::requireAllocatableGaussianMap() const {
    // Three maps of (S * P)^2 samples: the map, the current map and the rebinned copy handed to
    // the detector. Memory also bounds the side S * P far below the 32-bit limit of its count.
    const double side = static_cast<double>(subPixels) * numberOfPixels;
    checks::requireAllocatable(kOwner,
                               "the Gaussian PSF maps of " + checks::formatNumber(side) + " x " +
                                   checks::formatNumber(side) +
                                   " samples (\"SubField/SubPixels\" " + std::to_string(subPixels) +
                                   " times \"PSF/Gaussian/NumberOfPixels\" " +
                                   std::to_string(numberOfPixels) + " per side)",
                               3.0 * side * side * sizeof(float));
}

void PointSpreadFunction::openPsfLibrary() {
    // A FIFO would block the library's open and a device would be read without end; neither
    // is a library.
    const FileUtilities::FileAccess access = FileUtilities::regularFileAccess(psfFilename);
    if (access.missing) {
        throw FileException("PointSpreadFunction: trying to load the PSF HDF5 file (" +
                            psfFilename + "), but file doesn't exist.");
    }
    if (!access.readable()) {
        throw FileException("PointSpreadFunction: trying to load the PSF HDF5 file (" +
                            psfFilename + "), but it cannot be read: " + access.problem + ".");
    }

    try {
        psfFile.open(psfFilename, true);
    } catch (const H5::FileIException& e) {
        Log.error(std::string("H5::FileIException: ") + e.getCDetailMsg());
        throw H5FileException("PointSpreadFunction: Could not open HDF5 file: " + psfFilename);
    }

    if (!psfFile.hasGroup(psfdata::libraryTopGroup)) {
        throw H5FileException("PointSpreadFunction: The HDF5 file (" + psfFilename +
                              ") doesn't contain the expected group \"" + psfdata::libraryTopGroup +
                              "\".");
    }

    Log.info("PointSpreadFunction: Opened the HDF5 file " + psfFilename + " containing the PSFs");
}

void PointSpreadFunction::select(double distance) {
    if (selected) {
        Log.warning("PointSpreadFunction: Another PSF was previously selected.");
    }

    if (gaussianModel) {
        psfMap = getGaussianPsf();
        selected = true;
        rotationAngle = 0.0;
        hdf5File.writeAttribute(kPsfGroup, "selectedPSF",
                                "Gaussian PSF selected with sigma=" + StringUtilities::dtos(sigma));
        return;
    }

    const unsigned int index = nearestFieldAngleIndex(rad2deg(distance));
    const std::string group =
        psfdata::libraryTopGroup + "/" + psfdata::fieldAngleGroupName(psfdata::radius(index));

    if (!psfFile.hasGroup(group)) {
        throw FileException("PointSpreadFunction: The HDF5 file (" + psfFilename +
                            ") doesn't contain the expected group \"" + group + "\".");
    }
    if (!psfFile.hasDataset(group, psfdata::libraryMapDataset)) {
        throw FileException("PointSpreadFunction: The HDF5 file (" + psfFilename +
                            ") doesn't contain the expected dataset \"" +
                            psfdata::libraryMapDataset + "\".");
    }

    // Read into locals first, so that a failed read leaves the current map as it was, and check
    // them before anything of them is recorded.
    const std::string mapText = "the PSF map " + group + "/" + psfdata::libraryMapDataset +
                                " of the HDF5 file (" + psfFilename + ")";
    requireReadableMapLayout(mapText, group);
    arma::Mat<float> map;
    psfFile.readArray("/" + group, psfdata::libraryMapDataset, map);
    requireLightDistribution(mapText, map);
    const std::string orientationText =
        "the \"" + psfdata::libraryOrientationAttribute + "\" of " + mapText;
    double orientation = 0.0;
    try {
        orientation = psfFile.readDoubleDatasetAttribute(group, psfdata::libraryMapDataset,
                                                         psfdata::libraryOrientationAttribute);
    } catch (const H5::Exception& e) {
        // A text or a compound has no conversion to a number.
        throw IllegalArgumentException("PointSpreadFunction: " + orientationText +
                                       " cannot be read as a number: " + e.getDetailMsg());
    }
    // A rotation by an angle beyond a turn either way means nothing, and far beyond it the double
    // no longer resolves a degree.
    if (!(std::fabs(orientation) <= kLargestOrientationDegrees)) {
        throw IllegalArgumentException("PointSpreadFunction: " + orientationText + " is " +
                                       checks::formatNumber(orientation) +
                                       " degrees; it must be finite and within [-360, 360] "
                                       "degrees.");
    }

    psfMap = map;
    rotationAngle = deg2rad(orientation);
    subPixels = psfMap.n_rows / numberOfPixels;

    Log.debug("PointSpreadFunction: Selected PSF " + group + "/" + psfdata::libraryMapDataset +
              ", rotation set to " + StringUtilities::dtos(orientation) + " degrees.");

    hdf5File.writeAttribute(
        kPsfGroup, "selectedPSF",
        "Realistic PSF selected from group " + group + "/" + psfdata::libraryMapDataset + ".");
    selected = true;
}

void PointSpreadFunction::requireReadableMapLayout(const std::string& mapText,
                                                   const std::string& group) {
    const HDF5File::DatasetLayout layout =
        psfFile.getDatasetLayout("/" + group, psfdata::libraryMapDataset);
    const std::string refused = "PointSpreadFunction: " + mapText;
    if (!layout.numeric) {
        throw IllegalArgumentException(refused +
                                       " does not hold numbers: its elements are neither integers "
                                       "nor floating point.");
    }
    if (layout.dimensions.size() != 2) {
        const std::size_t rank = layout.dimensions.size();
        throw IllegalArgumentException(refused + " has " + std::to_string(rank) +
                                       (rank == 1 ? " dimension" : " dimensions") +
                                       ", not the two of a map.");
    }
    const unsigned long long rows = layout.dimensions[0];
    const unsigned long long columns = layout.dimensions[1];
    const std::string size = std::to_string(rows) + " x " + std::to_string(columns);
    if (rows != columns) {
        throw IllegalArgumentException(refused + " is " + size + " samples, not square.");
    }
    // Samples per pixel are the rows divided by this number; fewer rows would give none and could
    // not be rebinned.
    if (rows < numberOfPixels) {
        throw IllegalArgumentException(refused + " has " + std::to_string(rows) +
                                       " rows, fewer than \"PSF/FromFile/NumberOfPixels\" (" +
                                       std::to_string(numberOfPixels) + ").");
    }
    // The configured width bounds the map before it is read: a small file can declare a dataset
    // of any size, which would be read, copied and rotated whole.
    const unsigned long long largestSide =
        static_cast<unsigned long long>(numberOfPixels) * kMostSamplesPerPixel;
    if (rows > largestSide) {
        throw IllegalArgumentException(
            refused + " is " + size + " samples, larger than the " + std::to_string(largestSide) +
            " x " + std::to_string(largestSide) + " of the " + std::to_string(numberOfPixels) +
            " pixels of \"PSF/FromFile/NumberOfPixels\" at " +
            std::to_string(kMostSamplesPerPixel) + " samples per pixel at most.");
    }
    // The map read, its copy and its rotation.
    const double side = static_cast<double>(rows);
    checks::requireAllocatable(kOwner, mapText + " and its copies of " + size + " samples",
                               3.0 * side * side * sizeof(float));
}

void PointSpreadFunction::requireLightDistribution(const std::string& mapText,
                                                   const arma::Mat<float>& map) const {
    const std::string refused = "PointSpreadFunction: " + mapText;
    double sum = 0.0;
    for (arma::uword column = 0; column < map.n_cols; ++column) {
        for (arma::uword row = 0; row < map.n_rows; ++row) {
            const float sample = map(row, column);
            if (!(sample >= 0.0f && sample <= std::numeric_limits<float>::max())) {
                throw IllegalArgumentException(
                    refused + " holds the sample " + checks::formatNumber(sample) + " at (" +
                    std::to_string(row) + ", " + std::to_string(column) +
                    "); the samples of a PSF are light, finite and not negative.");
            }
            sum += sample;
        }
    }
    // The convolution scales every star's light by the sum, so a map is normalised as the
    // Gaussian one is.
    if (!(std::fabs(sum - 1.0) <= kMapSumTolerance)) {
        throw IllegalArgumentException(
            refused + " sums to " + checks::formatNumber(sum) + ", not to 1 within " +
            checks::formatNumber(kMapSumTolerance) + ": a PSF map spreads the light of one star.");
    }
}

arma::Mat<float> PointSpreadFunction::getGaussianPsf() {
    const unsigned int S = subPixels;
    const unsigned int P = numberOfPixels;
    const unsigned int N = S * P;

    // A sigma of exactly one sub-pixel is accepted; S = 0 gives an infinite sub-pixel.
    if (1.0 / S > sigma) {
        throw IllegalArgumentException(
            "The width of the Gaussian PSF must be larger than the size of a subpixel.");
    }

    // The centre lies between two samples for odd N (12.5 for N = 25).
    const double centre = N / 2.0;
    const double widthInSamples = S * sigma;
    const double twiceVariance = 2.0 * widthInSamples * widthInSamples;

    arma::Mat<float> map(N, N);
    double sum = 0.0;
    for (unsigned int j = 0; j < N; ++j) {
        for (unsigned int i = 0; i < N; ++i) {
            const double di = i - centre;
            const double dj = j - centre;
            map(i, j) = static_cast<float>(std::exp(-(di * di + dj * dj) / twiceVariance));
            sum += map(i, j);
        }
    }

    const float normalisation = static_cast<float>(sum);
    map.transform([normalisation](float value) { return value / normalisation; });
    return map;
}

void PointSpreadFunction::rotate(double angle) {
    if (gaussianModel) {
        // A round map needs no rotation; it is recorded as it is.
        hdf5File.writeArray(kPsfGroup, "rotatedPSF", psfMap);
        hdf5File.writeAttribute(kPsfGroup, "rotationAngle", rotationAngle);
        return;
    }

    if (rotated) {
        Log.warning("PointSpreadFunction: Ignoring rotation: PSF was already rotated before.");
        return;
    }

    const double rotation = angle - rotationAngle;
    psfMap = ArrayOperations::rotateArray(psfMap, rotation);
    rotationAngle = rotation;
    rotated = true;

    Log.debug("PointSpreadFunction: rotated current PSF over angle " +
              StringUtilities::dtos(rad2deg(rotation)) + " deg");

    hdf5File.writeArray(kPsfGroup, "rotatedPSF", psfMap);
    hdf5File.writeAttribute(kPsfGroup, "rotationAngle", rotationAngle);
}

arma::Mat<float> PointSpreadFunction::rebinToSubPixels(unsigned int numSubPixels) {
    return rebinAndRecord(numSubPixels, "rebinnedPSFsubPixel");
}

arma::Mat<float> PointSpreadFunction::rebinToPixels() {
    return rebinAndRecord(1, "rebinnedPSFpixel");
}

arma::Mat<float> PointSpreadFunction::rebinAndRecord(unsigned int numSubPixels,
                                                     const std::string& datasetName) {
    if (!selected) {
        throw IllegalArgumentException(
            "PointSpreadFunction: no PSF has been selected, so there is nothing to rebin.");
    }

    const unsigned int size = numSubPixels * widthInPixels();
    arma::Mat<float> rebinned = ArrayOperations::rebin(psfMap, size, size);
    hdf5File.writeArray(kPsfGroup, datasetName, rebinned);
    return rebinned;
}

unsigned int PointSpreadFunction::widthInPixels() const {
    return selected ? psfMap.n_rows / subPixels : numberOfPixels;
}

double PointSpreadFunction::rebinnedSide(unsigned int numSubPixels) const {
    return static_cast<double>(numSubPixels) * widthInPixels();
}

void PointSpreadFunction::flushOutput() {
    Log.info("PointSpreadFunction: Flushing output to HDf5 file.");
    if (selected) {
        rebinToPixels();
    }
}

double PointSpreadFunction::getRequestedDistanceToOpticalAxis() const {
    return requestedDistanceToOpticalAxis;
}

double PointSpreadFunction::getRequestedRotationAngle() const { return requestedRotationAngle; }
