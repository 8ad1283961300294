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

namespace {

const std::string kPsfGroup = "/PSF";

namespace checks = ConfigurationChecks;

const std::string kOwner = "PointSpreadFunction";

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
    if (!FileUtilities::fileExists(psfFilename) || FileUtilities::isNonRegularFile(psfFilename)) {
        throw FileException("PointSpreadFunction: trying to load the PSF HDF5 file (" +
                            psfFilename + "), but file doesn't exist.");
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

    // Read into locals first, so that a failed read leaves the current map as it was.
    arma::Mat<float> map;
    psfFile.readArray("/" + group, psfdata::libraryMapDataset, map);
    const double orientation = psfFile.readDoubleDatasetAttribute(
        group, psfdata::libraryMapDataset, psfdata::libraryOrientationAttribute);

    // Samples per pixel are derived from the map's size; a map narrower than the configured
    // number of pixels would give none and could not be rebinned.
    if (map.n_rows < numberOfPixels) {
        throw IllegalArgumentException("PointSpreadFunction: the PSF map " + group + "/" +
                                       psfdata::libraryMapDataset + " has " +
                                       std::to_string(map.n_rows) +
                                       " rows, fewer than \"PSF/FromFile/NumberOfPixels\" (" +
                                       std::to_string(numberOfPixels) + ").");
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
