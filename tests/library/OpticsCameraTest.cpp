// Behaviour of the camera: its sky, angular, planar and distorted focal-plane transforms, the PSF
// it hands out for a focal-plane position, and its exposure of a detector with the records it
// writes to "/StarPositions", "/StarCatalog" and "/Background".
// Refusals: ConfigurationRefusalTest.cpp, ExposureTimeRefusalTest.cpp,
// FieldDistortionDegreeTest.cpp.
#include "ArrayOperations.h"
#include "Camera.h"
#include "ConfigurationParameters.h"
#include "Detector.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "LogCapture.h"
#include "Logger.h"
#include "OpticsScratchFiles.h"
#include "Polynomial1D.h"
#include "SimulationChain.h"
#include "SkyCoordinates.h"
#include "Telescope.h"
#include "Units.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace optics_camera_test {

constexpr double kRoundTripTolerance = 1e-12;          // [rad]
constexpr double kDegreeTolerance = 1e-7;              // [deg]
constexpr double kMillimetreTolerance = 1e-9;          // [mm]
constexpr double kAngleTolerance = 1e-12;              // [rad]
constexpr double kExactAngleTolerance = 1e-15;         // [rad], a few units in the last place
constexpr double kDistortionTolerance = 1e-6;          // [mm], of the polynomials' closed forms
constexpr double kPsfNormTolerance = 1e-5;             // a float map's sum
constexpr double kRelativeFluxTolerance = 1e-6;        // relative, single-precision sums of charge
constexpr double kBackgroundToleranceElectrons = 1.0;  // one step of the floored background

using Settings = std::map<std::string, std::string>;

std::string number(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

// The camera test configuration with overrides.
ConfigurationParameters cameraConfiguration(const Settings& overrides = {}) {
    return loadConfiguration("../testData/input_CameraTest.yaml", overrides);
}

// The camera chain in the order the simulator builds it; destroyed in reverse order.
using CameraChain = ChainUpToCamera<Camera, SkyOrder::afterTelescope>;

// Each test writes into output files of its own, named after the test and removed in TearDown.
class CameraBehaviour : public OpticsScratchFiles {
protected:
    CameraBehaviour() : OpticsScratchFiles("cameraBehaviour_") {}
};

class CameraGeometry : public CameraBehaviour {};

TEST_F(CameraGeometry, SkyToAngularAndBackReturnsTheDirection) {
    const double orientations[] = {0.0, 30.0, 90.0, 200.0, -45.0};  // [deg]
    const std::pair<double, double> pointings[] = {{180.0, -70.0}, {10.0, 20.0}, {359.5, 0.0}};
    const std::pair<double, double> offsets[] = {{-2.0, -2.0}, {0.0, 1.5}, {3.0, -1.0}, {0.5, 0.5}};

    int row = 0;
    for (const double orientation : orientations) {
        for (const auto& [ra0, dec0] : pointings) {
            SCOPED_TRACE("orientation " + number(orientation) + ", pointing (" + number(ra0) +
                         ", " + number(dec0) + ")");
            renewOutput("row" + std::to_string(row++));
            ConfigurationParameters configuration =
                cameraConfiguration({{"Camera/FocalPlaneOrientation", number(orientation)},
                                     {"ObservingParameters/RApointing", number(ra0)},
                                     {"ObservingParameters/DecPointing", number(dec0)}});
            CameraChain chain(configuration, output);
            const Camera& camera = chain.camera;

            // The pointing projects to the origin and the origin back to the pointing, exactly.
            const auto pointing = chain.telescope.getCurrentPointingCoordinates();
            const auto origin =
                camera.skyToAngularFocalPlaneCoordinates(pointing.first, pointing.second);
            EXPECT_EQ(0.0, origin.first);
            EXPECT_EQ(0.0, origin.second);
            const auto back = camera.angularFocalPlaneToSkyCoordinates(0.0, 0.0);
            EXPECT_EQ(pointing.first, back.first);
            EXPECT_EQ(pointing.second, back.second);

            for (const auto& [dRA, dDec] : offsets) {
                const double ra = deg2rad(ra0 + dRA);
                const double dec = deg2rad(dec0 + dDec);
                const auto angular = camera.skyToAngularFocalPlaneCoordinates(ra, dec);
                const auto sky =
                    camera.angularFocalPlaneToSkyCoordinates(angular.first, angular.second);
                // The right ascension may come back shifted by 2 pi: compare directions.
                const double distance = angularDistanceBetween(
                    SkyCoordinates(ra, dec, 1.0), SkyCoordinates(sky.first, sky.second, 1.0), 1.0);
                EXPECT_NEAR(0.0, distance, kRoundTripTolerance);
            }
        }
    }
}

TEST_F(CameraGeometry, AxesPointSouthAndEastTurnedByTheOrientation) {
    const std::pair<double, double> pointing{40.0, 10.0};  // [deg]
    // Where a star 1 degree south and one 1 degree east of the pointing land: on which axis
    // (0 for x, 1 for y) and on which side of it.
    struct Direction {
        int axis;
        int sign;
    };
    struct Case {
        double orientation;  // [deg]
        Direction south, east;
    };
    const Case cases[] = {
        {0.0, {0, +1}, {1, +1}}, {90.0, {1, -1}, {0, +1}}, {180.0, {0, -1}, {1, -1}}};

    const auto expectAlong = [](const std::pair<double, double>& position, Direction direction) {
        const double along = direction.axis == 0 ? position.first : position.second;
        const double across = direction.axis == 0 ? position.second : position.first;
        EXPECT_GT(direction.sign * along, 0.0);
        EXPECT_LT(std::fabs(across), 0.01 * std::fabs(along));
    };

    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + number(c.orientation));
        renewOutput("row" + std::to_string(row++));
        ConfigurationParameters configuration =
            cameraConfiguration({{"Camera/FocalPlaneOrientation", number(c.orientation)},
                                 {"ObservingParameters/RApointing", number(pointing.first)},
                                 {"ObservingParameters/DecPointing", number(pointing.second)}});
        CameraChain chain(configuration, output);

        expectAlong(chain.camera.skyToAngularFocalPlaneCoordinates(deg2rad(pointing.first),
                                                                   deg2rad(pointing.second - 1.0)),
                    c.south);
        expectAlong(chain.camera.skyToAngularFocalPlaneCoordinates(deg2rad(pointing.first + 1.0),
                                                                   deg2rad(pointing.second)),
                    c.east);
    }
}

TEST_F(CameraGeometry, GnomonicDistancesAndPlanarRoundTrips) {
    renewOutput("chain");
    ConfigurationParameters configuration = cameraConfiguration();
    CameraChain chain(configuration, output);
    const Camera& camera = chain.camera;

    EXPECT_EQ(0.0, camera.getGnomonicRadialDistanceFromOpticalAxis(0.0, 0.0));
    EXPECT_NEAR(
        1.4140700,
        rad2deg(camera.getGnomonicRadialDistanceFromOpticalAxis(deg2rad(1.0), deg2rad(1.0))),
        kDegreeTolerance);
    EXPECT_NEAR(
        18.0817013,
        rad2deg(camera.getGnomonicRadialDistanceFromOpticalAxis(deg2rad(13.0), deg2rad(13.0))),
        kDegreeTolerance);
    // Along one axis the gnomonic distance is the angle itself.
    EXPECT_NEAR(0.1, camera.getGnomonicRadialDistanceFromOpticalAxis(0.1, 0.0),
                kExactAngleTolerance);

    for (const double x : {-0.3, -0.01, 0.0, 0.02, 0.25}) {
        for (const double y : {-0.2, 0.0, 0.15}) {
            const auto planar = camera.angularToPlanarFocalPlaneCoordinates(x, y);
            const auto angular =
                camera.planarToAngularFocalPlaneCoordinates(planar.first, planar.second);
            EXPECT_NEAR(x, angular.first, kExactAngleTolerance);
            EXPECT_NEAR(y, angular.second, kExactAngleTolerance);
        }
    }
}

TEST_F(CameraGeometry, DistortionMovesTheRadiusAndKeepsThePolarAngle) {
    // The configured polynomials, with one degree for both: coefficients beyond it are ignored.
    renewOutput("configured");
    ConfigurationParameters configuration =
        cameraConfiguration({{"Camera/FieldDistortion/Degree", "1"}});
    configuration.getNode("Camera/FieldDistortion")["Coefficients"] =
        std::vector<double>{0.0, 2.0, 100.0};
    configuration.getNode("Camera/FieldDistortion")["InverseCoefficients"] =
        std::vector<double>{0.0, 0.5, 100.0};
    {
        CameraChain chain(configuration, output);
        const auto distorted = chain.camera.planarToDistortedFocalPlaneCoordinates(3.0, 4.0);
        EXPECT_NEAR(6.0, distorted.first, kMillimetreTolerance);
        EXPECT_NEAR(8.0, distorted.second, kMillimetreTolerance);
        const auto planar = chain.camera.distortedToPlanarFocalPlaneCoordinates(6.0, 8.0);
        EXPECT_NEAR(3.0, planar.first, kMillimetreTolerance);
        EXPECT_NEAR(4.0, planar.second, kMillimetreTolerance);
    }

    renewOutput("replaced");
    ConfigurationParameters plain = cameraConfiguration();
    CameraChain chain(plain, output);
    const Polynomial1D p(2, {2.0, 0.5, 1.5});
    chain.camera.setDistortionPolynomial(p, Polynomial1D());

    struct Case {
        double x, y, expectedX, expectedY;
    };
    const Case cases[] = {{10.0, 0.0, 157.0, 0.0},
                          {0.0, 10.0, 0.0, 157.0},
                          {5.0, 5.0, 56.947222, 56.947222},
                          {0.0, 0.0, 2.0, 0.0},  // the origin has polar angle 0
                          {-3.0, 4.0, -3.0 * 42.0 / 5.0, 4.0 * 42.0 / 5.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("(" + number(c.x) + ", " + number(c.y) + ")");
        const auto distorted = chain.camera.planarToDistortedFocalPlaneCoordinates(c.x, c.y);
        EXPECT_NEAR(c.expectedX, distorted.first, kDistortionTolerance);
        EXPECT_NEAR(c.expectedY, distorted.second, kDistortionTolerance);
    }

    // The replaced inverse is the constant 1: every position maps to radius 1, angle kept.
    const auto inverse = chain.camera.distortedToPlanarFocalPlaneCoordinates(-3.0, 4.0);
    EXPECT_NEAR(-0.6, inverse.first, kExactAngleTolerance);
    EXPECT_NEAR(0.8, inverse.second, kExactAngleTolerance);
}

arma::Mat<float> libraryMap(const std::string& subgroup, double& orientation) {
    HDF5File library("../testData/psfLibrary.hdf5", true);
    arma::Mat<float> map;
    library.readArray("/T6000/" + subgroup, "az0", map);
    orientation =
        deg2rad(library.readDoubleDatasetAttribute("T6000/" + subgroup, "az0", "orientation"));
    return map;
}

std::string selectedPsf(const std::string& fileName) {
    H5::H5File file(fileName, H5F_ACC_RDONLY);
    H5::Attribute attribute = file.openGroup("/PSF").openAttribute("selectedPSF");
    std::string value;
    attribute.read(attribute.getStrType(), value);
    return value;
}

TEST_F(CameraGeometry, RebinnedPsfComesFromThePositionUnlessConfigured) {
    const double detectorOrientation = deg2rad(30.0);
    const double corner = 57.053521;  // [mm], the planar position of (13, 13) degrees

    struct Case {
        std::string label;
        std::string distance;  // "PSF/FromFile/DistanceToOA" [deg]
        std::string angle;     // "PSF/FromFile/RotationAngle" [deg]
        std::string subgroup;
        double rotation;  // target orientation handed to the PSF [rad]
    };
    const Case cases[] = {
        // 18.0817 degrees from the axis, at a polar angle of 45 degrees.
        {"derived", "-1", "-1", "ar18081", std::atan2(corner, corner) - detectorOrientation},
        {"configured", "3", "10", "ar02827", deg2rad(10.0) - detectorOrientation},
        {"configured zero", "0", "0", "ar00000", -detectorOrientation},
    };

    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        renewOutput("row" + std::to_string(row++));
        double orientation = 0.0;
        const arma::Mat<float> map = libraryMap(c.subgroup, orientation);
        const arma::Mat<float> expected = ArrayOperations::rebin(
            ArrayOperations::rotateArray(map, c.rotation - orientation), 16, 16);

        ConfigurationParameters configuration = cameraConfiguration(
            {{"PSF/FromFile/DistanceToOA", c.distance}, {"PSF/FromFile/RotationAngle", c.angle}});
        {
            CameraChain chain(configuration, output);
            const arma::Mat<float> psf = chain.camera.getRebinnedPsfForPlanarFocalPlaneCoordinates(
                corner, corner, 2, detectorOrientation);
            ASSERT_EQ(16u, psf.n_rows);
            EXPECT_TRUE(arma::all(arma::vectorise(expected == psf)));
        }
        output.close();
        EXPECT_EQ("Realistic PSF selected from group T6000/" + c.subgroup + "/az0.",
                  selectedPsf(outputName));
        HDF5File file(outputName, true);
        EXPECT_NEAR(c.rotation - orientation,
                    file.readDoubleGroupAttribute("/PSF", "rotationAngle"), kAngleTolerance);
    }

    // The Gaussian model ignores the position: a round map of 5 pixels, 2 samples per pixel.
    renewOutput("gaussian");
    ConfigurationParameters configuration = cameraConfiguration({{"PSF/Model", "Gaussian"}});
    CameraChain chain(configuration, output);
    const arma::Mat<float> psf =
        chain.camera.getRebinnedPsfForPlanarFocalPlaneCoordinates(corner, -corner, 2, 1.0);
    ASSERT_EQ(10u, psf.n_rows);
    EXPECT_NEAR(1.0, arma::accu(psf), kPsfNormTolerance);
    EXPECT_LT(arma::abs(psf - psf.t()).max(), 1e-7f);
}

// ---------------------------------------------------------------------------------------------
// Exposure

// A detector that records what the camera hands it and shows its sub-pixel map.
class RecordingDetector : public Detector {
public:
    struct StarFlux {
        double x, y, flux;  // [mm], [mm], [photons]
        bool landed;
    };

    using Detector::Detector;

    std::tuple<bool, double, double> addFlux(double xFPmm, double yFPmm, double flux) override {
        const auto result = Detector::addFlux(xFPmm, yFPmm, flux);
        starFluxes.push_back({xFPmm, yFPmm, flux, std::get<0>(result)});
        return result;
    }

    void addFlux(double fluxPerPixel) override {
        backgrounds.push_back(fluxPerPixel);
        Detector::addFlux(fluxPerPixel);
    }

    void convolveWithPsf() override {
        ++convolutions;
        Detector::convolveWithPsf();
    }

    arma::Mat<float> subPixels() const { return subPixelMap; }

    std::vector<StarFlux> starFluxes;
    std::vector<double> backgrounds;  // [photons / pixel]
    int convolutions = 0;
};

constexpr unsigned int kSubPixels = 4;
constexpr double kPixelSizeMm = 0.018;

// A 20 x 20 pixel sub-field at CCD pixel (0, 0), whose pixel (0, 0) lies at (10, -5) mm, with all
// read-out effects off, a distortion that its inverse undoes to rounding, a background of
// 2.5 photons per pixel per second and a heartbeat of 10 s.
Settings exposureSettings(const std::string& catalogue) {
    return {
        {"ObservingParameters/StarCatalogFile", catalogue},
        {"ObservingParameters/SkyBackground", "2.5"},
        {"Telescope/DriftTimeScale", "200"},
        {"Camera/FieldDistortion/Degree", "1"},
        {"PSF/Model", "Gaussian"},
        {"CCD/OriginOffsetX", "10.0"},
        {"CCD/OriginOffsetY", "-5.0"},
        {"CCD/Orientation", "0.0"},
        {"CCD/NumRows", "4510"},
        {"CCD/NumColumns", "4510"},
        {"CCD/PixelSize", "18"},
        {"CCD/Gain", "25"},
        {"CCD/QuantumEfficiency", "0.9"},
        {"CCD/FullWellSaturation", "900000"},
        {"CCD/DigitalSaturation", "65535"},
        {"CCD/ReadoutNoise", "5"},
        {"CCD/ElectronicOffset", "1000"},
        {"CCD/ReadoutTime", "4.0"},
        {"CCD/FlatfieldPtPNoise", "0.02"},
        {"CCD/CTEMean", "0.99"},
        {"CCD/IncludeFlatfield", "no"},
        {"CCD/IncludePhotonNoise", "no"},
        {"CCD/IncludeReadoutNoise", "no"},
        {"CCD/IncludeCTIeffects", "no"},
        {"CCD/IncludeOpenShutterSmearing", "no"},
        {"CCD/IncludeVignetting", "no"},
        {"CCD/WriteSubPixelImagesToHDF5", "no"},
        {"CCD/IncludeConvolution", "no"},
        {"CCD/IncludeFullWellSaturation", "no"},
        {"CCD/IncludeDigitalSaturation", "no"},
        {"SubField/ZeroPointRow", "0"},
        {"SubField/ZeroPointColumn", "0"},
        {"SubField/NumRows", "20"},
        {"SubField/NumColumns", "20"},
        {"SubField/NumBiasPrescanRows", "2"},
        {"SubField/NumSmearingOverscanRows", "2"},
        {"SubField/SubPixels", std::to_string(kSubPixels)},
        {"RandomSeeds/ReadOutNoiseSeed", "1"},
        {"RandomSeeds/PhotonNoiseSeed", "2"},
        {"RandomSeeds/FlatFieldSeed", "3"},
    };
}

ConfigurationParameters exposureConfiguration(const std::string& catalogue,
                                              const Settings& overrides = {}) {
    ConfigurationParameters configuration = cameraConfiguration(exposureSettings(catalogue));
    configuration.getNode("Camera/FieldDistortion")["Coefficients"] =
        std::vector<double>{0.0, 1.002};
    configuration.getNode("Camera/FieldDistortion")["InverseCoefficients"] =
        std::vector<double>{0.0, 1.0 / 1.002};
    for (const auto& [key, value] : overrides) {
        configuration.setParameter(key, value);
    }
    return configuration;
}

// The camera chain with a detector on it.
using ExposureChain = SimulationChain<RecordingDetector, Camera, SkyOrder::afterTelescope>;

// A star of the test catalogue, placed at sub-field pixel coordinates (row, column).
struct PlacedStar {
    double row, column;  // [pixels]
    double vmag;
};

class CameraExposure : public CameraBehaviour {
protected:
    // Writes a catalogue of the stars, in order (identifier = index), at the sky positions that
    // the camera maps onto the given sub-field pixel coordinates.
    std::string writeCatalogue(const std::vector<PlacedStar>& stars) {
        const std::string catalogue =
            (std::filesystem::current_path() / scratch("stars", ".txt")).string();
        std::ofstream(catalogue) << "180.0 -70.0 12.0\n";  // a placeholder for the probe

        HDF5File probeFile(scratch("probe"), false);
        ConfigurationParameters configuration = exposureConfiguration(catalogue);
        ExposureChain probe(configuration, probeFile);
        std::ofstream file(catalogue);
        file.precision(15);
        for (const PlacedStar& star : stars) {
            const auto distorted =
                probe.detector.pixelToPlanarFocalPlaneCoordinates(star.row, star.column);
            const auto planar = probe.camera.distortedToPlanarFocalPlaneCoordinates(
                distorted.first, distorted.second);
            const auto angular =
                probe.camera.planarToAngularFocalPlaneCoordinates(planar.first, planar.second);
            const auto sky =
                probe.camera.angularFocalPlaneToSkyCoordinates(angular.first, angular.second);
            file << rad2deg(sky.first) << " " << rad2deg(sky.second) << " " << star.vmag << "\n";
            catalogueDegrees.push_back({rad2deg(sky.first), rad2deg(sky.second)});
        }
        return catalogue;
    }

    // The exposure configuration on a catalogue of one star of V = 10 at pixel (10, 10), the
    // centre of the sub-field, with a new, empty output file.
    ConfigurationParameters oneCentralStar(const Settings& overrides = {}) {
        const std::string catalogue = writeCatalogue({{10.0, 10.0, 10.0}});
        renewOutput("output");
        return exposureConfiguration(catalogue, overrides);
    }

    // Photons of a star of magnitude vmag in a step of `seconds`, as the camera counts them.
    static double photons(const Telescope& telescope, double vmag, double seconds) {
        const double rate = 1.00238e8 * 400.0 * telescope.getTransmissionEfficiency() *
                            telescope.getLightCollectingArea();
        return std::floor(std::pow(10.0, -0.4 * vmag) * rate * seconds);
    }

    std::vector<double> doubles(const std::string& group, const std::string& name) {
        HDF5File file(outputName, true);
        std::vector<double> values;
        file.readArray(group, name, values);
        return values;
    }

    std::vector<unsigned int> unsigneds(const std::string& group, const std::string& name) {
        HDF5File file(outputName, true);
        std::vector<unsigned int> values;
        file.readArray(group, name, values);
        return values;
    }

    // (RA, Dec) [deg] of each star written by writeCatalogue, in order.
    std::vector<std::pair<double, double>> catalogueDegrees;
};

// The sub-pixel coordinate the detector reports for a pixel coordinate: rounded to the nearest
// sub-pixel, in pixels.
double reported(double pixel) { return std::round(pixel * kSubPixels) / kSubPixels; }

TEST_F(CameraExposure, StarsAreAddedInHeartbeatStepsAndRecordedWhereTheyLand) {
    const std::vector<PlacedStar> stars = {
        {400.0, 400.0, 8.0},  // far from the sub-field: never looked at
        {5.3, 7.6, 10.0},     // on the sub-field
        {-3.0, 5.0, 9.0},     // near it (inside 1.1 semi-diagonals) but off the map
        {14.2, 3.1, 11.5},    // on the sub-field
    };
    const std::string catalogue = writeCatalogue(stars);
    renewOutput("output");
    ConfigurationParameters configuration = exposureConfiguration(catalogue);

    std::vector<double> expectedFlux(stars.size());
    {
        ExposureChain exposure(configuration, output);
        ASSERT_EQ(10.0, exposure.telescope.getHeartbeatInterval());
        const arma::Mat<float> before = exposure.detector.subPixels();

        // 25 s from 100 s: steps of 10, 10 and 5 s.
        exposure.camera.exposeDetector(exposure.detector, 100.0, 25.0);

        const Telescope& telescope = exposure.telescope;
        ASSERT_EQ(9u, exposure.detector.starFluxes.size());  // three stars, three steps
        const double steps[] = {10.0, 10.0, 5.0};
        const unsigned int seen[] = {1, 2, 3};
        for (int step = 0; step < 3; ++step) {
            for (int k = 0; k < 3; ++k) {
                const auto& added = exposure.detector.starFluxes[3 * step + k];
                const PlacedStar& star = stars[seen[k]];
                EXPECT_EQ(photons(telescope, star.vmag, steps[step]), added.flux);
                EXPECT_EQ(seen[k] != 2, added.landed);
            }
        }
        for (const unsigned int id : {1u, 3u}) {
            expectedFlux[id] = 2 * photons(telescope, stars[id].vmag, 10.0) +
                               photons(telescope, stars[id].vmag, 5.0);
        }

        ASSERT_EQ(1u, exposure.detector.backgrounds.size());
        EXPECT_EQ(std::floor(2.5 * 25.0), exposure.detector.backgrounds[0]);
        EXPECT_EQ(1, exposure.detector.convolutions);

        // Charge is conserved: the landed photons plus 62 photons on each of the 400 pixels.
        const double added = arma::accu(
            arma::conv_to<arma::Mat<double>>::from(exposure.detector.subPixels() - before));
        EXPECT_NEAR(expectedFlux[1] + expectedFlux[3] + 62.0 * 400.0, added,
                    kRelativeFluxTolerance * added);
    }

    output.close();
    EXPECT_EQ(std::vector<double>({100.0, 110.0, 120.0}), doubles("/Telescope", "Time"));
    EXPECT_EQ(std::vector<double>({100.0}), doubles("StarPositions", "Time"));

    const std::string group = "/StarPositions/Exposure000000";
    EXPECT_EQ(std::vector<unsigned int>({1, 3}), unsigneds(group, "starID"));
    const std::vector<double> x = doubles(group, "xFPmm");
    const std::vector<double> y = doubles(group, "yFPmm");
    const std::vector<double> rows = doubles(group, "rowPix");
    const std::vector<double> columns = doubles(group, "colPix");
    const std::vector<double> flux = doubles(group, "flux");
    ASSERT_EQ(2u, x.size());
    for (std::size_t k = 0; k < 2; ++k) {
        const PlacedStar& star = stars[k == 0 ? 1 : 3];
        SCOPED_TRACE("star " + std::to_string(k == 0 ? 1 : 3));
        EXPECT_NEAR(10.0 + star.column * kPixelSizeMm, x[k], kMillimetreTolerance);
        EXPECT_NEAR(-5.0 + star.row * kPixelSizeMm, y[k], kMillimetreTolerance);
        EXPECT_DOUBLE_EQ(reported(star.row), rows[k]);
        EXPECT_DOUBLE_EQ(reported(star.column), columns[k]);
        EXPECT_EQ(expectedFlux[k == 0 ? 1 : 3], flux[k]);
    }

    EXPECT_EQ(std::vector<unsigned int>({1, 3}), unsigneds("StarCatalog", "starIDs"));
    const std::vector<double> vmag = doubles("StarCatalog", "Vmag");
    EXPECT_EQ(std::vector<double>({10.0, 11.5}), vmag);
    const std::vector<double> ra = doubles("StarCatalog", "RA");
    const std::vector<double> dec = doubles("StarCatalog", "Dec");
    ASSERT_EQ(2u, ra.size());
    ASSERT_EQ(2u, dec.size());
    for (std::size_t k = 0; k < 2; ++k) {
        const std::pair<double, double>& written = catalogueDegrees[k == 0 ? 1 : 3];
        EXPECT_NEAR(written.first, ra[k], kDegreeTolerance);
        EXPECT_NEAR(written.second, dec[k], kDegreeTolerance);
    }
    EXPECT_EQ(std::vector<double>({62.0}), doubles("Background", "skyBackground"));
}

TEST_F(CameraExposure, OnlyStarsWithinOnePointOneSemiDiagonalsAreLookedAt) {
    // The sub-field's centre is pixel (10, 10) and its semi-diagonal 10 sqrt(2) pixels. Both stars
    // lie beside the map, on opposite sides of the centre: one 1.15 semi-diagonals away, outside
    // the search radius, and one 1.05 semi-diagonals away, inside it.
    const double semiDiagonal = 10.0 * std::sqrt(2.0);  // [pixels]
    const std::vector<PlacedStar> stars = {{10.0, 10.0 - 1.15 * semiDiagonal, 9.0},
                                           {10.0, 10.0 + 1.05 * semiDiagonal, 9.0}};
    const std::string catalogue = writeCatalogue(stars);
    renewOutput("output");
    ConfigurationParameters configuration = exposureConfiguration(catalogue);
    ExposureChain exposure(configuration, output);

    clearCapturedLog();
    exposure.camera.exposeDetector(exposure.detector, 0.0, 5.0);

    EXPECT_EQ(1, countLogged("INFO   ", "Camera: Found 1 stars on and near the subfield"));
    ASSERT_EQ(1u, exposure.detector.starFluxes.size());
    const RecordingDetector::StarFlux& added = exposure.detector.starFluxes[0];
    EXPECT_FALSE(added.landed);
    EXPECT_NEAR(10.0 + stars[1].column * kPixelSizeMm, added.x, kMillimetreTolerance);
    EXPECT_NEAR(-5.0 + stars[1].row * kPixelSizeMm, added.y, kMillimetreTolerance);
}

TEST_F(CameraExposure, ExposuresAtOneStartTimeShareTheirRecord) {
    ConfigurationParameters configuration = oneCentralStar();
    double expected = 0.0;
    {
        ExposureChain exposure(configuration, output);
        exposure.camera.exposeDetector(exposure.detector, 100.0, 5.0);
        exposure.camera.exposeDetector(exposure.detector, 100.0, 5.0);
        expected = 2 * photons(exposure.telescope, 10.0, 5.0);
    }

    output.close();
    EXPECT_EQ(std::vector<double>({100.0}), doubles("StarPositions", "Time"));
    EXPECT_EQ(std::vector<double>({expected}), doubles("/StarPositions/Exposure000000", "flux"));
    EXPECT_EQ(std::vector<double>({12.0, 12.0}), doubles("Background", "skyBackground"));
    HDF5File file(outputName, true);
    EXPECT_FALSE(file.hasGroup("/StarPositions/Exposure000001"));
}

TEST_F(CameraExposure, LaterExposuresGetTheirOwnGroups) {
    ConfigurationParameters configuration = oneCentralStar();
    {
        ExposureChain exposure(configuration, output);
        exposure.camera.exposeDetector(exposure.detector, 0.0, 4.0);
        exposure.camera.exposeDetector(exposure.detector, 30.0, 4.0);
    }

    output.close();
    EXPECT_EQ(std::vector<double>({0.0, 30.0}), doubles("StarPositions", "Time"));
    EXPECT_EQ(1u, doubles("/StarPositions/Exposure000000", "flux").size());
    EXPECT_EQ(1u, doubles("/StarPositions/Exposure000001", "flux").size());
}

TEST_F(CameraExposure, ZeroExposureTimeOnlyAddsTheBackgroundAndConvolves) {
    ConfigurationParameters configuration = oneCentralStar();
    {
        ExposureChain exposure(configuration, output);
        exposure.camera.exposeDetector(exposure.detector, 50.0, 0.0);
        EXPECT_TRUE(exposure.detector.starFluxes.empty());
        EXPECT_EQ(std::vector<double>({0.0}), exposure.detector.backgrounds);
        EXPECT_EQ(1, exposure.detector.convolutions);
        clearCapturedLog();
    }

    // No pointing update, no star record; the catalogue group and the background still appear.
    EXPECT_EQ(1, countWarnings("Telescope: No telescope pointing history to flush to HDF5 file."));
    EXPECT_EQ(1, countWarnings("Camera: No star positions to write to HDF5 file."));
    output.close();
    HDF5File file(outputName, true);
    EXPECT_FALSE(file.hasDataset("/StarPositions", "Time"));
    EXPECT_TRUE(file.hasGroup("/StarCatalog"));
    EXPECT_FALSE(file.hasDataset("/StarCatalog", "starIDs"));
    std::vector<double> background{-1.0};
    file.readArray("Background", "skyBackground", background);
    EXPECT_EQ(std::vector<double>({0.0}), background);
}

TEST_F(CameraExposure, NegativeBackgroundComesFromTheSkyModel) {
    ConfigurationParameters configuration =
        oneCentralStar({{"ObservingParameters/SkyBackground", "-1"}});

    ExposureChain exposure(configuration, output);
    const double exposureTime = 20.0;
    exposure.camera.exposeDetector(exposure.detector, 0.0, exposureTime);

    // At the sub-field centre, for the passband 400 to 800 nm, per pixel of the detector.
    const auto centre = exposure.detector.getPlanarFocalPlaneCoordinatesOfSubfieldCenter();
    Camera& camera = exposure.camera;
    const auto planar = camera.distortedToPlanarFocalPlaneCoordinates(centre.first, centre.second);
    const auto angular = camera.planarToAngularFocalPlaneCoordinates(planar.first, planar.second);
    const auto sky = camera.angularFocalPlaneToSkyCoordinates(angular.first, angular.second);
    const double photonEnergy = 1.9864454404374119e-25 / 600e-9;  // [J]
    const double collected = exposureTime * exposure.telescope.getTransmissionEfficiency() *
                             exposure.telescope.getLightCollectingArea() *
                             exposure.detector.getSolidAngleOfOnePixel(0.8333) / photonEnergy;
    const double zodiacal = exposure.sky.zodiacalFlux(sky.first, sky.second, 4e-7, 8e-7);
    const double stellar = exposure.sky.stellarBackgroundFlux(sky.first, sky.second, 4e-7, 8e-7);
    ASSERT_GT(zodiacal, 0.0);
    ASSERT_GT(stellar, 0.0);

    ASSERT_EQ(1u, exposure.detector.backgrounds.size());
    const double expected = std::floor(zodiacal * collected + stellar * collected);
    EXPECT_NEAR(expected, exposure.detector.backgrounds[0], kBackgroundToleranceElectrons);
    EXPECT_GT(exposure.detector.backgrounds[0], 0.0);
}

TEST_F(CameraExposure, StepsThatCannotAdvanceTimeAreRefused) {
    // The heartbeat is a twentieth of the drift time scale [s] (a negative one is refused by the
    // telescope's configuration). One far below the resolution of the clock at 100 s would not
    // move it, nor would a step of 1 s in an exposure of 1e5 s from 1e20 s.
    const struct {
        const char* driftTimeScale;
        double startTime;     // [s]
        double exposureTime;  // [s]
    } cases[] = {{"1e-300", 100.0, 25.0}, {"20", 1e20, 1e5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("drift time scale ") + c.driftTimeScale + ", start " +
                     number(c.startTime));
        ConfigurationParameters configuration =
            oneCentralStar({{"Telescope/DriftTimeScale", c.driftTimeScale}});
        ExposureChain exposure(configuration, output);
        EXPECT_THROW(exposure.camera.exposeDetector(exposure.detector, c.startTime, c.exposureTime),
                     IllegalArgumentException);
        EXPECT_TRUE(exposure.detector.starFluxes.empty());
    }
}

TEST_F(CameraExposure, AFlushedCameraIsNotFlushedAgainByItsDestructor) {
    ConfigurationParameters configuration = oneCentralStar();
    {
        ExposureChain exposure(configuration, output);
        exposure.camera.exposeDetector(exposure.detector, 0.0, 5.0);
        exposure.camera.flushOutput();
        // A second call writes again, and the file refuses datasets it holds.
        EXPECT_THROW(exposure.camera.flushOutput(), H5GroupException);
        clearCapturedLog();
    }
    int flushes = 0;
    for (const std::string& line : capturedLines()) {
        flushes += line.rfind("INFO    Camera: Flushing output", 0) == 0 ||
                   line.rfind("ERROR   Camera: could not flush the output", 0) == 0;
    }
    EXPECT_EQ(0, flushes);
    output.close();
    EXPECT_EQ(std::vector<double>({0.0}), doubles("StarPositions", "Time"));
}

}  // namespace optics_camera_test
