#ifndef DETECTOR_H
#define DETECTOR_H

#include "Convolver.h"
#include "HDF5Writer.h"
#include "SubfieldGeometry.h"

#include <armadillo>

#include <array>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>

class Camera;
class ConfigurationParameters;
class HDF5File;

// Models one sub-field of a CCD: NR x NC pixels whose pixel (0, 0) lies at CCD pixel
// (zeroPointRow, zeroPointColumn), with its sub-pixel map (S x S cells per pixel), the bias
// (prescan) and smearing (overscan) rows read out with it, its flat field and vignetting map.
// The camera adds light to the sub-pixel map; the detector integrates it into pixels, applies the
// read-out effects and writes each exposure to the HDF5 output file.
//
// Owns its maps, its convolver and its two noise engines; holds the camera without owning it.
// Every step of an exposure is a virtual operation called through the virtual table, so a
// subclass can replace any one of them. A step reads its configuration, calls the numerical
// kernel (DetectorEffects, ChargeTransfer) and logs.
//
// Units: focal-plane coordinates in mm, pixel size in micrometres, angles in radians, times in
// seconds, map values in photons (electrons after the quantum efficiency, ADU after the gain).
class Detector : public HDF5Writer {
public:
    Detector(ConfigurationParameters& parameters, HDF5File& hdf5File, Camera& camera);

    void initHDF5Groups() override;
    virtual ~Detector();

    // Runs one exposure; returns the time (s) at which its read-out ends. An exposure refused
    // on the way (IllegalArgumentException: light that is not finite, ...) or whose maps cannot
    // be written leaves nothing: the camera's records of it are committed with the maps.
    virtual double takeExposure(double startTime, double exposureTime);
    virtual void configure(ConfigurationParameters& parameters);

    // Adds a point source (focal-plane position in mm, flux in photons) to the sub-pixel under
    // it. Returns (landed, sub-field row, sub-field column), row and column in pixels in steps
    // of 1/S, also when the position lies outside the sub-pixel map.
    virtual std::tuple<bool, double, double> addFlux(double xFPmm, double yFPmm, double flux);
    // Adds a uniform background of `fluxPerPixel` photons per pixel.
    virtual void addFlux(double fluxPerPixel);
    virtual void convolveWithPsf();

    virtual void reset();
    virtual void generateFlatfieldMap();
    virtual void generateVignettingMap();
    // Refuses (IllegalArgumentException) a pixel whose integrated light is not finite.
    virtual void integrateLight(double startTime, double exposureTime);
    // Sub-pixel coordinates (row, column).
    virtual bool isInSubPixelMap(double row, double column) const;
    virtual void applyVignetting();
    virtual void applyFlatfield();
    virtual void rebin();

    virtual void readOut(float exposureTime);
    // Refuses (IllegalArgumentException), before the map changes, a product that is not finite.
    virtual void applyQuantumEfficiency();
    virtual void addPhotonNoise();
    virtual void applyFullWellSaturation();
    virtual void applyCte();
    virtual void applyOpenShutterSmearing(float exposureTime);
    virtual void addReadoutNoise();
    virtual void applyGain();
    virtual void addElectronicOffset();
    virtual void applyDigitalSaturation();

    // Where the sub-field lies on the focal plane, built from the configuration as it stands (a
    // subclass that moves the zero-point row moves it too). The operations below forward to it.
    SubfieldGeometry subfieldGeometry() const;
    // CCD pixel coordinates (row, column; integers at pixel corners) to planar focal-plane (x, y)
    // in mm, and back.
    std::pair<double, double> pixelToPlanarFocalPlaneCoordinates(double row, double column) const {
        return subfieldGeometry().pixelToPlanarFocalPlaneCoordinates(row, column);
    }
    std::pair<double, double> planarFocalPlaneToPixelCoordinates(double xFPmm, double yFPmm) const {
        return subfieldGeometry().planarFocalPlaneToPixelCoordinates(xFPmm, yFPmm);
    }
    std::pair<double, double> getPlanarFocalPlaneCoordinatesOfSubfieldCenter() const {
        return subfieldGeometry().centre();
    }
    // (x, y) in mm of the lower-left, lower-right, upper-right and upper-left corners.
    std::tuple<double, double, double, double, double, double, double, double>
    getPlanarFocalPlaneCoordinatesOfSubfieldCorners() const;
    // Plate scale in arcsec per micrometre; result in steradians.
    double getSolidAngleOfOnePixel(double plateScale) const {
        return subfieldGeometry().solidAngleOfOnePixel(plateScale);
    }
    // Whether the focal-plane position (mm) lies on the sub-field's pixels.
    bool isInSubfield(double xFPmm, double yFPmm) const {
        return subfieldGeometry().isInSubfield(xFPmm, yFPmm);
    }

    double getOrientationAngle() const;
    bool psfIsSet() const;
    arma::Mat<float> getSubfield() const;
    // Ends the process (exit status 1) when the shape differs from the sub-field's.
    void setSubfield(const arma::Mat<float>& subfield);

    // Fetches the PSF of the sub-field centre from the camera and prepares the convolution.
    void setPsfForSubfield();
    void writePixelMapsToHDF5();
    void writeSubPixelMapToHDF5();

protected:
    arma::Mat<float> pixelMap;       // NR x NC
    arma::Mat<float> subPixelMap;    // NR*S x NC*S
    arma::Mat<float> smearingMap;    // NumSmearingOverscanRows x NC
    arma::Mat<float> biasMap;        // NumBiasPrescanRows x NC
    arma::Mat<float> flatfieldMap;   // NR*S x NC*S, relative sensitivity
    arma::Mat<float> subfieldPsf;    // sub-field centre PSF per sub-pixel; empty until prepared
    arma::Mat<float> vignettingMap;  // NR x NC, fraction of light kept

    unsigned int zeroPointRow = 0;  // CCD row of sub-field row 0

    std::normal_distribution<double> readoutNoiseDistribution{0.0, 1.0};

private:
    // The maps that every read-out step visits, in their order: pixel, bias, smearing.
    std::array<arma::Mat<float>*, 3> readOutMaps();

    int numRowsCCD = 0;     // read but not used
    int numColumnsCCD = 0;  // read but not used
    unsigned int numSubFieldRows = 0;
    unsigned int numSubFieldColumns = 0;
    unsigned int numSubPixelRows = 0;
    unsigned int numSubPixelColumns = 0;
    unsigned int numSmearingRows = 0;
    unsigned int numBiasRows = 0;
    double originOffsetY = 0.0;  // mm
    double originOffsetX = 0.0;  // mm
    unsigned int zeroPointColumn = 0;
    double orientationAngle = 0.0;  // radians
    double pixelSize = 0.0;         // micrometres
    unsigned int subPixelsPerPixel = 0;
    double flatfieldPtPNoise = 0.0;
    double quantumEfficiency = 1.0;
    double readoutTime = 0.0;  // s
    double cteMean = 1.0;      // charge-transfer efficiency per transfer
    double readoutNoiseSigma = 0.0;
    double gain = 1.0;
    std::uint64_t fullWellSaturation = 0;
    unsigned int electronicOffset = 0;
    std::uint64_t digitalSaturationLimit = 0;

    bool includeFlatfield = false;
    bool includePhotonNoise = false;
    bool includeReadoutNoise = false;
    bool includeCTIeffects = false;
    bool includeOpenShutterSmearing = false;
    bool includeVignetting = false;
    bool writeSubPixelImagesToHDF5 = false;
    bool includeConvolution = false;
    bool includeFullWellSaturation = false;
    bool includeDigitalSaturation = false;

    bool subfieldPsfIsSet = false;

    std::int64_t flatFieldSeed = 0;
    std::int64_t readOutNoiseSeed = 0;
    std::int64_t photonNoiseSeed = 0;

    std::mt19937 photonNoiseGenerator;
    std::mt19937 readoutNoiseGenerator;
    // Rebuilt from each element's mean by addPhotonNoise rather than given a new mean: a fresh
    // distribution drops the normal deviate that a draw of a large mean leaves cached in it, so
    // each element's deviate depends on the engine alone.
    std::poisson_distribution<std::int64_t> photonNoiseDistribution{1.0};

    Camera* camera;
    Convolver convolver;

    int exposureNumber = 0;
    int subPixelImageNumber = 0;
};

#endif
