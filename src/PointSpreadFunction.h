// The point-spread function with which the detector's sub-pixel map is convolved. Holds one square
// single-precision map at a time, sampled `subPixels` times per detector pixel, and prepares it in
// three stages run in this order: select (for an angular distance from the optical axis), rotate
// (into the detector's frame) and rebin (to the caller's sampling). Two models: "Gaussian",
// computed from a width, and "FromFile", read from a PSF library (an HDF5 file with maps tabulated
// at the field angles of psfdata::radius). Every stage records its result in the group "/PSF" of
// the simulation output file; each item can be written once per output file.
//
// Owns the map and, for the FromFile model, the read-only PSF library file.
#ifndef POINT_SPREAD_FUNCTION_H
#define POINT_SPREAD_FUNCTION_H

#include "HDF5File.h"
#include "HDF5Writer.h"

#include <armadillo>

#include <string>

class ConfigurationParameters;

class PointSpreadFunction : public HDF5Writer {
public:
    // Creates "/PSF" in the output file, reads the configuration and, for the FromFile model,
    // opens the PSF library (FileException if it is missing or cannot be read, naming why,
    // H5FileException if it is not HDF5 or lacks the group "T6000"). A "PSF/Model" other than
    // "Gaussian" or "FromFile", a Gaussian with fewer than one sub-pixel, a width or angles that
    // are not finite and Gaussian maps larger than the machine's memory are refused with
    // IllegalArgumentException.
    PointSpreadFunction(ConfigurationParameters& configuration, HDF5File& hdf5File);

    void initHDF5Groups() override;
    // Records the pixel rebinning of a selected map.
    void flushOutput() override;
    // Writes the pixel rebinning of a selected map; failures are logged, never thrown.
    virtual ~PointSpreadFunction();

    void configure(ConfigurationParameters& configuration);

    // Makes the map for `distance` [rad] from the optical axis the current one. Gaussian: the
    // distance is not used. FromFile: the tabulated map of the nearest field angle (ties go to the
    // smaller angle); FileException if its subgroup or dataset is missing, IllegalArgumentException
    // naming the file and the dataset if the map is not a PSF: not a square array of numbers, more
    // than 256 samples per configured pixel, a sample negative or not finite, a sum not 1 within a
    // thousandth, or an orientation beyond [-360, 360] degrees. Nothing is recorded or changed
    // then.
    void select(double distance);

    // The normalised Gaussian map, (SubPixels * NumberOfPixels) squared; IllegalArgumentException
    // if sigma is narrower than one sub-pixel. Changes nothing.
    arma::Mat<float> getGaussianPsf();

    // Turns the FromFile map to the orientation `angle` [rad] (once: later calls are ignored with a
    // warning). The Gaussian map is round and is recorded unrotated.
    void rotate(double angle);

    // The current map rebinned by block sums to `numSubPixels` samples per detector pixel.
    arma::Mat<float> rebinToSubPixels(unsigned int numSubPixels);
    // The current map rebinned to one sample per detector pixel.
    arma::Mat<float> rebinToPixels();
    // The side of the square map that rebinToSubPixels(numSubPixels) returns: numSubPixels times
    // the map's width in detector pixels. Before a FromFile map is selected, that of a map whose
    // rows are a multiple of "PSF/FromFile/NumberOfPixels".
    double rebinnedSide(unsigned int numSubPixels) const;

    // "PSF/FromFile/DistanceToOA" and "PSF/FromFile/RotationAngle" [rad]; negative when not
    // requested (always for the Gaussian model).
    double getRequestedDistanceToOpticalAxis() const;
    double getRequestedRotationAngle() const;

private:
    // Refuses a Gaussian model whose maps could not be allocated.
    void requireAllocatableGaussianMap() const;
    void openPsfLibrary();
    // Refuses, before it is read, a library map that is not a square array of numbers of at least
    // one and at most kMostSamplesPerPixel samples per configured pixel, or that memory cannot
    // hold. `mapText` names the map and its file.
    void requireReadableMapLayout(const std::string& mapText, const std::string& group);
    // Refuses a map with a negative or non-finite sample, or whose sum is not 1 within a
    // thousandth.
    void requireLightDistribution(const std::string& mapText, const arma::Mat<float>& map) const;
    // The current map's width in detector pixels; before a map is selected, the configured one.
    unsigned int widthInPixels() const;
    arma::Mat<float> rebinAndRecord(unsigned int numSubPixels, const std::string& datasetName);

    bool selected;
    bool rotated;  // set by the first FromFile rotation and never cleared
    bool gaussianModel;
    bool fromFileModel;
    arma::Mat<float> psfMap;
    HDF5File psfFile;  // the PSF library, opened read-only for the FromFile model only
    std::string psfFilename;
    unsigned int subPixels;                 // samples per detector pixel in psfMap
    unsigned int numberOfPixels;            // width of the map in detector pixels
    double sigma;                           // width of the Gaussian [detector pixels]
    double rotationAngle;                   // [rad]
    double requestedDistanceToOpticalAxis;  // [rad], negative: not requested
    double requestedRotationAngle;          // [rad], negative: not requested
};

#endif
