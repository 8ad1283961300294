// Behaviour of the detector (suite DetectorBehaviour), in the order of its life: its construction,
// whole exposures, the flat field and vignetting map, and the read-out effects on hand-made maps.
// Refusals: DetectorRefusalTest.cpp.
#include "ChildProcess.h"
#include "ConfigurationParameters.h"
#include "Detector.h"
#include "DetectorBehaviourFixture.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "LogCapture.h"
#include "ProbeDetector.h"
#include "Logger.h"
#include "RandomWholeMap.h"
#include "RefusalSupport.h"
#include "SubfieldGeometry.h"
#include "Units.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

namespace detector_behaviour_test {

using namespace detector_behaviour;
using namespace random_whole_map;

// ---- Construction -------------------------------------------------------------------------------

// Behaviour of the detector's construction: a second detector on the same file, a sub-field of
// another shape, the pixel range of the sub-field and the geometry the configuration gives it.

TEST_F(DetectorBehaviour, SecondDetectorOnTheSameFileFails) {
    // makeChain builds the chain with its own ProbeDetector already standing on chain->file, so
    // the second detector, built on the same file, camera and configuration, is the one expected
    // to throw H5::Exception.
    auto chain = makeChain();
    EXPECT_THROW(ProbeDetector second(chain->configuration, chain->file, chain->camera),
                 H5::Exception);
}

TEST_F(DetectorBehaviour, SetSubfieldOfAnotherShapeEndsTheProcess) {
    // Registered as a scratch file, so TearDown removes it even though only the death-test child
    // writes to it.
    const std::string outputFile = scratchFile("death.hdf5");
    // Written here, not first in the child that dies, so that this process removes it too.
    chains.catalogue();
    // EXPECT_EXIT runs the block in a child process. The chain is built inside it, so the parent
    // never opens the output file. The error stream is added to the log so that the refusal
    // reaches stderr, where the regular expression is matched. The parentheses are escaped because
    // the third argument is a regex.
    EXPECT_EXIT(
        {
            auto chain = makeChainOnFile(outputFile, {});
            Log.addOutputStream(std::cerr, Logger::ERROR);
            chain->detector->setSubfield(arma::Mat<float>(11, 10, arma::fill::zeros));
        },
        testing::ExitedWithCode(1),
        "Detector: setSubfield with incompatible array shape: \\(11, 10\\) != \\(10, 10\\)");
}

TEST_F(DetectorBehaviour, IsInSubfieldIsTheHalfOpenPixelRange) {
    // Sub-field at CCD rows and columns [3, 13) x [5, 15), rotated by 30 degrees.
    auto chain = makeChain({{"SubField/ZeroPointRow", "3"},
                            {"SubField/ZeroPointColumn", "5"},
                            {"CCD/Orientation", "30.0"},
                            {"CCD/OriginOffsetX", "1.5"}});
    // One pixel position in CCD row and column, with the answer isInSubfield must give for it.
    struct Case {
        double row, column;
        bool inside;
    };
    // In order: an interior point, just inside both lower bounds, just inside both upper bounds,
    // then just past each of the four bounds alone, and last past both upper bounds together.
    const Case cases[] = {{8.0, 10.0, true},     {3.001, 5.001, true},   {12.999, 14.999, true},
                          {13.001, 10.0, false}, {8.0, 15.001, false},   {2.999, 10.0, false},
                          {8.0, 4.999, false},   {13.001, 15.001, false}};
    // Each pixel is sent to the focal plane through the detector's own transform before
    // isInSubfield is asked. The rotation and origin offset therefore go through both directions
    // of the geometry, not only an index check.
    for (const Case& c : cases) {
        SCOPED_TRACE("pixel (" + std::to_string(c.row) + ", " + std::to_string(c.column) + ")");
        const auto focalPlane =
            chain->detector->pixelToPlanarFocalPlaneCoordinates(c.row, c.column);
        EXPECT_EQ(c.inside, chain->detector->isInSubfield(focalPlane.first, focalPlane.second));
    }
}

// Builds the expected SubfieldGeometry from the same eight numbers and compares every public
// geometric result of the detector against it with exact equality, both as configured and after
// the zero-point row is moved.
TEST_F(DetectorBehaviour, GeometryIsTheConfiguredOneAndTheOperationsForwardToIt) {
    // Every number differs from the others, so that one taken for another shows.
    auto chain = makeChain({{"CCD/OriginOffsetX", "1.5"},
                            {"CCD/OriginOffsetY", "-0.75"},
                            {"CCD/Orientation", "30.0"},
                            {"CCD/PixelSize", "13.5"},
                            {"SubField/ZeroPointRow", "3"},
                            {"SubField/ZeroPointColumn", "5"},
                            {"SubField/NumRows", "10"},
                            {"SubField/NumColumns", "7"}});
    // The chain owns the detector, so this reference is valid only while chain lives, which is the
    // whole test.
    ProbeDetector& detector = *chain->detector;
    // Field order matches the tuple below: origin offsets, orientation in radians (the
    // configuration gives 30 degrees), pixel size, zero-point row and column, rows, columns. The
    // values are those of the overrides above.
    SubfieldGeometry expected{1.5, -0.75, deg2rad(30.0), 13.5, 3, 5, 10, 7};
    // Any fixed value will do, since both sides receive it. The check is that the detector passes
    // it on and returns the geometry's answer unchanged.
    constexpr double kPlateScale = 0.8333;  // [arcsec / micrometre]

    // Bit for bit: the detector's results are the geometry's.
    auto expectForwarded = [&](const std::string& state) {
        SCOPED_TRACE(state);
        // Taken afresh on each call of the lambda, so the second call sees the geometry after
        // setZeroPointRow.
        const SubfieldGeometry geometry = detector.subfieldGeometry();
        // Comparing all eight fields as one tuple shows every mismatched field in a single failure
        // message.
        EXPECT_EQ(
            std::make_tuple(expected.originOffsetX, expected.originOffsetY,
                            expected.orientationAngle, expected.pixelSize, expected.zeroPointRow,
                            expected.zeroPointColumn, expected.numRows, expected.numColumns),
            std::make_tuple(geometry.originOffsetX, geometry.originOffsetY,
                            geometry.orientationAngle, geometry.pixelSize, geometry.zeroPointRow,
                            geometry.zeroPointColumn, geometry.numRows, geometry.numColumns));
        // The corners struct is flattened in the order lower-left, lower-right, upper-right,
        // upper-left, x before y, to match the 8-tuple the detector returns.
        const SubfieldGeometry::Corners corners = expected.corners();
        EXPECT_EQ(std::make_tuple(corners.lowerLeft.first, corners.lowerLeft.second,
                                  corners.lowerRight.first, corners.lowerRight.second,
                                  corners.upperRight.first, corners.upperRight.second,
                                  corners.upperLeft.first, corners.upperLeft.second),
                  detector.getPlanarFocalPlaneCoordinatesOfSubfieldCorners());
        // Exact equality on doubles: the detector must return the geometry's value, not one
        // recomputed a different way.
        EXPECT_EQ(expected.centre(), detector.getPlanarFocalPlaneCoordinatesOfSubfieldCenter());
        // The same plate scale goes to both, so any difference can only come from the detector
        // computing the solid angle itself.
        EXPECT_EQ(expected.solidAngleOfOnePixel(kPlateScale),
                  detector.getSolidAngleOfOnePixel(kPlateScale));
        // On the sub-field before the move or after it, or on neither.
        for (const auto& [row, column] :
             {std::make_pair(3.0, 5.0), std::make_pair(12.75, 6.5), std::make_pair(40.5, 11.5),
              std::make_pair(45.0, 8.0), std::make_pair(-2.0, 11.0)}) {
            // Configured rows [3, 13) and columns [5, 12) hold (3, 5) and (12.75, 6.5). The moved
            // rows [40, 50) hold (40.5, 11.5) and (45, 8). Row -2 lies in neither. Each point thus
            // changes its isInSubfield answer, or keeps it, across the move.
            const auto planar = expected.pixelToPlanarFocalPlaneCoordinates(row, column);
            // Forward transform, compared exactly.
            EXPECT_EQ(planar, detector.pixelToPlanarFocalPlaneCoordinates(row, column));
            // The inverse transform is fed the expected planar point, so both sides start from the
            // same input even if the forward results differed.
            EXPECT_EQ(expected.planarFocalPlaneToPixelCoordinates(planar.first, planar.second),
                      detector.planarFocalPlaneToPixelCoordinates(planar.first, planar.second));
            // Membership is asked at the planar point, the form in which the detector receives
            // star positions.
            EXPECT_EQ(expected.isInSubfield(planar.first, planar.second),
                      detector.isInSubfield(planar.first, planar.second));
        }
    };
    // First pass: the detector as constructed from the overrides.
    expectForwarded("as configured");
    // A subclass that moves the zero-point row moves the geometry with it.
    detector.setZeroPointRow(40);
    // The reference is moved by the same amount, so the second pass expects the rows [40, 50).
    expected.zeroPointRow = 40;
    expectForwarded("zero-point row moved to 40");
}

// ---- Whole exposures ----------------------------------------------------------------------------

// Behaviour of the detector's whole exposures from a catalogue written by the test: where the
// stars land and how they are recorded, the end time, the order of the steps through the virtual
// table, the order in which the configuration is read, reproducibility, the PSF's preparation and
// the refusal of exposures whose light is not finite, which leave no records.

// Test subclass that replaces every step of an exposure by a call of the detector's own, after
// noting its name: the steps must be reached through the virtual table, in their order.
class StepRecorder : public Detector {
public:
    using Detector::Detector;

    // Names of the overridden steps in call order, one entry per call. A step called once per time
    // step appears once per time step.
    std::vector<std::string> steps;

    // The star's result tuple is passed back unchanged, so the exposure behaves exactly as with a
    // plain Detector.
    std::tuple<bool, double, double> addFlux(double xFPmm, double yFPmm, double flux) override {
        return note("addFlux(star)", [&] { return Detector::addFlux(xFPmm, yFPmm, flux); });
    }
    void addFlux(double fluxPerPixel) override {
        note("addFlux(background)", [&] { Detector::addFlux(fluxPerPixel); });
    }
    // Counted but not named in steps, so the expected step lists do not depend on it. It is a
    // const method, hence the mutable counter below.
    bool isInSubPixelMap(double row, double column) const override {
        ++subPixelTests;
        return Detector::isInSubPixelMap(row, column);
    }
    void convolveWithPsf() override {
        note("convolveWithPsf", [&] { Detector::convolveWithPsf(); });
    }
    void reset() override {
        note("reset", [&] { Detector::reset(); });
    }
    void integrateLight(double startTime, double exposureTime) override {
        note("integrateLight", [&] { Detector::integrateLight(startTime, exposureTime); });
    }
    void applyVignetting() override {
        note("applyVignetting", [&] { Detector::applyVignetting(); });
    }
    void applyFlatfield() override {
        note("applyFlatfield", [&] { Detector::applyFlatfield(); });
    }
    void rebin() override {
        note("rebin", [&] { Detector::rebin(); });
    }
    // std::to_string prints six decimals, so an exposure time of 5 is recorded as
    // "readOut(5.000000)", as the expected lists spell it.
    void readOut(float exposureTime) override {
        note("readOut(" + std::to_string(exposureTime) + ")",
             [&] { Detector::readOut(exposureTime); });
    }
    void applyQuantumEfficiency() override {
        note("applyQuantumEfficiency", [&] { Detector::applyQuantumEfficiency(); });
    }
    void addPhotonNoise() override {
        note("addPhotonNoise", [&] { Detector::addPhotonNoise(); });
    }
    void applyFullWellSaturation() override {
        note("applyFullWellSaturation", [&] { Detector::applyFullWellSaturation(); });
    }
    void applyCte() override {
        note("applyCte", [&] { Detector::applyCte(); });
    }
    void applyOpenShutterSmearing(float exposureTime) override {
        note("applyOpenShutterSmearing(" + std::to_string(exposureTime) + ")",
             [&] { Detector::applyOpenShutterSmearing(exposureTime); });
    }
    void addReadoutNoise() override {
        note("addReadoutNoise", [&] { Detector::addReadoutNoise(); });
    }
    void applyGain() override {
        note("applyGain", [&] { Detector::applyGain(); });
    }
    void addElectronicOffset() override {
        note("addElectronicOffset", [&] { Detector::addElectronicOffset(); });
    }
    void applyDigitalSaturation() override {
        note("applyDigitalSaturation", [&] { Detector::applyDigitalSaturation(); });
    }

    // Incremented from the const isInSubPixelMap; the test compares it with the number of star
    // addFlux calls.
    mutable int subPixelTests = 0;

private:
    // Records the name before running the call, so a step that throws still appears in steps. The
    // trailing decltype lets one helper serve both the void steps and the tuple-returning star
    // addFlux.
    template <typename Call>
    auto note(const std::string& name, Call call) -> decltype(call()) {
        steps.push_back(name);
        return call();
    }
};

// Writes a five-star catalogue, takes two exposures of 5 s, then reads the output file back. It
// checks the star records of the first exposure and the sub-pixel, pixel, bias and smearing maps
// of both.
TEST_F(DetectorBehaviour, ExposurePutsStarsOnTheirSubPixelsAndRecordsThem) {
    // Sub-pixels of the 40 x 40 map; star 1 lies outside the map but within the search cone,
    // star 3 far away. The sky background is 10 photons / pixel / s, the exposure 5 s.
    const std::vector<TestStar> stars = {
        {5, 7, 10.0}, {-3, 20, 9.0}, {22, 30, 11.0}, {0, 0, -5.0}, {39, 39, 12.0}};
    // Star 1 is off the map (sub-row -3) and star 3 is the far-away one with a negative magnitude,
    // so only these three indices are recorded.
    const std::vector<unsigned int> landedIds = {0, 2, 4};
    // 10 photons per pixel per second over 5 s is 50 photons per pixel, spread over the 4 x 4 = 16
    // sub-pixels of a pixel: 3.125 each.
    constexpr float kBackgroundPerSubPixel = 10.0f * 5.0f / 16.0f;
    constexpr double kPositionTolerance = 1e-9;

    // Placed through a geometry chain with no overrides, the same geometry as the chain below, so
    // each star sits on the intended sub-pixel corner.
    const std::string catalogue = writeStarCatalogue(stars);
    auto chain = makeChain({{"ObservingParameters/StarCatalogFile", catalogue}});
    // The last scratch file registered, which the test takes as the file the chain just opened for
    // its output.
    const std::string outputFile = scratchFiles.back();
    std::vector<std::pair<double, double>> planarPositions;
    // Pixel coordinates are sub-pixel coordinates divided by the 4 sub-pixels per pixel: star 0 at
    // (5, 7) gives pixel (1.25, 1.75). The planar positions are taken before the exposure so they
    // can be compared with the recorded xFPmm and yFPmm.
    for (unsigned int id : landedIds) {
        planarPositions.push_back(chain->detector->pixelToPlanarFocalPlaneCoordinates(
            stars[id].subRow / 4.0, stars[id].subColumn / 4.0));
    }

    // Returns start + exposure + read-out: 0 + 5 + 4 = 9, with the behaviour configuration's
    // read-out time of 4 s (see the next test).
    EXPECT_DOUBLE_EQ(9.0, chain->detector->takeExposure(0.0, 5.0));
    // The second exposure starts where the first ended: 9 + 5 + 4 = 18.
    EXPECT_DOUBLE_EQ(18.0, chain->detector->takeExposure(9.0, 5.0));
    // Destroys the chain, detector first, so that the output file is released before it is opened
    // again below.
    chain.reset();

    HDF5File output;
    output.open(outputFile, true);
    std::vector<unsigned int> ids;
    std::vector<double> rows, columns, fluxes, xs, ys;
    // Only the first exposure's group is checked. Both exposures see the same stars, and their
    // maps are compared below.
    output.readArray("/StarPositions/Exposure000000", "starID", ids);
    output.readArray("/StarPositions/Exposure000000", "rowPix", rows);
    output.readArray("/StarPositions/Exposure000000", "colPix", columns);
    output.readArray("/StarPositions/Exposure000000", "flux", fluxes);
    output.readArray("/StarPositions/Exposure000000", "xFPmm", xs);
    output.readArray("/StarPositions/Exposure000000", "yFPmm", ys);
    // ASSERT rather than EXPECT, because the loop below indexes stars through ids and the arrays
    // through k.
    ASSERT_EQ(landedIds, ids);
    ASSERT_EQ(ids.size(), fluxes.size());

    // Without convolution, all of a star's flux stays on the one sub-pixel it lands on. Every
    // other sub-pixel holds only the background.
    arma::Mat<float> expectedSubPixels(40, 40);
    expectedSubPixels.fill(kBackgroundPerSubPixel);
    // A pixel sums its 16 sub-pixels: 16 x 3.125 = 50 photons of background.
    arma::Mat<float> expectedImage(10, 10);
    expectedImage.fill(50.0f);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const TestStar& star = stars[ids[k]];
        SCOPED_TRACE("star " + std::to_string(ids[k]));
        EXPECT_NEAR(star.subRow / 4.0, rows[k], kPositionTolerance);
        EXPECT_NEAR(star.subColumn / 4.0, columns[k], kPositionTolerance);
        EXPECT_NEAR(planarPositions[k].first, xs[k], kPositionTolerance);
        EXPECT_NEAR(planarPositions[k].second, ys[k], kPositionTolerance);
        EXPECT_GT(fluxes[k], 0.0);
        // Recorded star fluxes must be whole numbers.
        EXPECT_EQ(fluxes[k], std::floor(fluxes[k]));
        // Truncation gives the sub-pixel the star's corner lies on: (22, 30) stays (22, 30), and
        // its pixel is (22 / 4, 30 / 4) = (5, 7).
        const auto row = static_cast<arma::uword>(star.subRow);
        const auto column = static_cast<arma::uword>(star.subColumn);
        expectedSubPixels(row, column) = static_cast<float>(kBackgroundPerSubPixel + fluxes[k]);
        // Star 4 at sub-pixel (39, 39) lands in the last pixel, (9, 9).
        expectedImage(row / 4, column / 4) = static_cast<float>(50.0 + fluxes[k]);
    }

    arma::Mat<float> map;
    // Both exposures must match the same maps. The detector resets its maps between exposures, and
    // no noise is switched on in this configuration.
    for (const char* number : {"000000", "000001"}) {
        SCOPED_TRACE(std::string("exposure ") + number);
        output.readArray("/SubPixelImages", std::string("subPixelImage") + number, map);
        EXPECT_TRUE(identical(expectedSubPixels, map));
        output.readArray("/Images", std::string("image") + number, map);
        EXPECT_TRUE(identical(expectedImage, map));  // the second exposure does not accumulate
        output.readArray("/BiasMaps", std::string("biasMap") + number, map);
        // A bias map of 2 rows and a smearing map of 3 rows, each as wide as the 10-column
        // sub-field.
        EXPECT_EQ(2u, map.n_rows);
        EXPECT_EQ(10u, map.n_cols);
        output.readArray("/SmearingMaps", std::string("smearingMap") + number, map);
        EXPECT_EQ(3u, map.n_rows);
        EXPECT_EQ(10u, map.n_cols);
    }
    // Two exposures leave exactly two numbered images, 000000 and 000001.
    EXPECT_FALSE(output.hasDataset("/Images", "image000002"));
    output.close();
}

// Checks that takeExposure returns start + exposure + read-out, with the read-out time of 4 s in
// the behaviour configuration.
TEST_F(DetectorBehaviour, TakeExposureReturnsTheEndOfTheReadOut) {
    auto chain = makeChain();
    // 10 + 20 + 4 = 34.
    EXPECT_DOUBLE_EQ(34.0, chain->detector->takeExposure(10.0, 20.0));
    // Feeding the end time back as the next start chains exposures: 34 + 20 + 4 = 58.
    EXPECT_DOUBLE_EQ(58.0, chain->detector->takeExposure(34.0, 20.0));
    // (exposure + read-out) + start, in this order: 0.1 + 0.2 + 0.3 is 0.6000000000000001.
    auto fractional = makeChain({{"CCD/ReadoutTime", "0.3"}});
    // Exact equality is what tells the orders apart. 0.2 + 0.3 is 0.5, and 0.5 + 0.1 rounds to the
    // double 0.6, while left to right the sum misses it.
    EXPECT_EQ(0.6, fractional->detector->takeExposure(0.1, 0.2));
}

// The detector's own log lines ("LEVEL   Detector: ..."), in their order.
std::vector<std::string> detectorLogLines() {
    // Log lines carry an 8-character level field ("INFO    ", "DEBUG   ") before the message, so
    // "Detector: " is looked for at offset 8, over 10 characters.
    std::vector<std::string> lines;
    for (const std::string& line : capturedLines()) {
        // Requiring more than 18 characters keeps only lines with text after the prefix.
        if (line.size() > 18 && line.compare(8, 10, "Detector: ") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Replaces every step by a recording override and runs one exposure twice, with every switch on
// and with every switch off. The order of the virtual calls and the detector's log lines must
// match the lists.
TEST_F(DetectorBehaviour, ExposureRunsEveryStepThroughTheVirtualTable) {
    // One switch setting, with the steps expected in the virtual table and the log expected from
    // it.
    struct Case {
        const char* name;
        bool switchesOn;
        std::vector<std::string> steps;
        std::vector<std::string> log;
    };
    // With the switches off, flat field, vignetting, photon noise, full well, CTE, smearing,
    // read-out noise and digital saturation are never called, yet their "no ... applied" lines
    // still appear in the log. Quantum efficiency, gain and electronic offset have no switch, so
    // they run in both cases.
    const std::vector<Case> cases = {
        {"every effect on",
         true,
         {"integrateLight", "reset", "addFlux(star)", "addFlux(background)", "convolveWithPsf",
          "applyFlatfield", "rebin", "applyVignetting", "readOut(5.000000)",
          "applyQuantumEfficiency", "addPhotonNoise", "applyFullWellSaturation", "applyCte",
          "applyOpenShutterSmearing(5.000000)", "addReadoutNoise", "applyGain",
          "addElectronicOffset", "applyDigitalSaturation"},
         {"INFO    Detector: Integrating light for exposure 0 with exposure time = 5.000000",
          "DEBUG   Detector: resetting subfield array for new exposure.",
          "DEBUG   Detector: PSF of the sub-field not prepared yet; preparing it now.",
          "DEBUG   Detector: convolving subPixelMap with PSF.",
          "DEBUG   Detector: applying Flatfield.",
          "DEBUG   Detector: rebinning subpixel map into pixel map.",
          "DEBUG   Detector: applying vignetting",
          "INFO    Detector: Adding noise effects to exposure 0",
          "DEBUG   Detector: applying quantum efficiency to pixelMap (quantumEfficiency=1.000000).",
          "DEBUG   Detector: adding photon noise",
          "DEBUG   Detector: aplying full well saturation.",
          "DEBUG   Detector: applying full well saturation",
          "DEBUG   Detector: applying charge transfer inefficiency",
          "DEBUG   Detector: applying open shutter smearing.",
          "DEBUG   Detector: adding readout noise.",
          "DEBUG   Detector: applying gain to pixelMap, biasMap and smearingMap (gain=1.000000)",
          "DEBUG   Detector: adding a bias to pixelMap, biasMap and smearingMap "
          "(electronicOffset=0)",
          "DEBUG   Detector: applying digital saturation to pixelMap, biasMap and smearingMap "
          "(digitalSaturationLimit=65535)",
          "DEBUG   Detector: Writing PixelMap, smearing map, and bias map #0 to HDF5 file.",
          "DEBUG   Detector: Writing SubPixelMap 0 to HDF5 file."}},
        {"every switch off",
         false,
         {"integrateLight", "reset", "addFlux(star)", "addFlux(background)", "convolveWithPsf",
          "rebin", "readOut(5.000000)", "applyQuantumEfficiency", "applyGain",
          "addElectronicOffset"},
         {"INFO    Detector: Integrating light for exposure 0 with exposure time = 5.000000",
          "DEBUG   Detector: resetting subfield array for new exposure.",
          "DEBUG   Detector: no convolution applied.", "DEBUG   Detector: no flatfield applied.",
          "DEBUG   Detector: rebinning subpixel map into pixel map.",
          "DEBUG   Detector: no vignetting applied.",
          "INFO    Detector: Adding noise effects to exposure 0",
          "DEBUG   Detector: applying quantum efficiency to pixelMap (quantumEfficiency=1.000000).",
          "DEBUG   Detector: no photon noise added.",
          "DEBUG   Detector: no full well saturation applied.",
          "DEBUG   Detector: no charge transfer inefficiency applied.",
          "DEBUG   Detector: no open shutter smearing applied.",
          "DEBUG   Detector: no readout noise added.",
          "DEBUG   Detector: applying gain to pixelMap, biasMap and smearingMap (gain=1.000000)",
          "DEBUG   Detector: adding a bias to pixelMap, biasMap and smearingMap "
          "(electronicOffset=0)",
          "DEBUG   Detector: no digital saturation applied.",
          "DEBUG   Detector: Writing PixelMap, smearing map, and bias map #0 to HDF5 file.",
          "DEBUG   Detector: Writing SubPixelMap 0 to HDF5 file."}},
    };
    // A single star at sub-pixel (5, 7), so at least one addFlux(star) call is expected.
    const std::string catalogue = writeStarCatalogue({{5, 7, 10.0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationOverrides overrides = {{"ObservingParameters/StarCatalogFile", catalogue}};
        // All nine effect switches are set together, to "yes" or "no" as the case says.
        for (const char* key :
             {"CCD/IncludeFlatfield", "CCD/IncludePhotonNoise", "CCD/IncludeReadoutNoise",
              "CCD/IncludeCTIeffects", "CCD/IncludeOpenShutterSmearing", "CCD/IncludeVignetting",
              "CCD/IncludeConvolution", "CCD/IncludeFullWellSaturation",
              "CCD/IncludeDigitalSaturation"}) {
            overrides.push_back({key, c.switchesOn ? "yes" : "no"});
        }
        // No ProbeDetector in this chain, so the StepRecorder below is the only detector on the
        // file. A second detector on the same file would throw.
        auto chain = makeChain(overrides, false);
        // Built on the chain's configuration, file and camera, so it reads the overrides above.
        StepRecorder detector(chain->configuration, chain->file, chain->camera);
        // Drops earlier lines, such as the chain's construction, so only this exposure's log is
        // compared.
        clearCapturedLog();
        detector.takeExposure(0.0, 5.0);

        // One sub-pixel test per star added, whatever the number of time steps.
        std::vector<std::string> steps;
        // The exposure calls addFlux(star) once per time step. Consecutive calls are collapsed
        // into one entry so the expected list holds a single "addFlux(star)".
        int starSteps = 0;
        for (const std::string& step : detector.steps) {
            if (step == "addFlux(star)") {
                ++starSteps;
                if (!steps.empty() && steps.back() == step) {
                    continue;
                }
            }
            steps.push_back(step);
        }
        EXPECT_GT(starSteps, 0);
        // Each star addFlux tests the sub-pixel map exactly once, so the two counts must be equal.
        EXPECT_EQ(starSteps, detector.subPixelTests);
        EXPECT_EQ(c.steps, steps);
        EXPECT_EQ(c.log, detectorLogLines());
    }
}

// For each key k, builds a configuration with only keys 0 to k-1, copied from a complete one.
// Construction must then fail with a message naming key k, which fixes the order in which the
// constructor reads its keys.
TEST_F(DetectorBehaviour, ConfigurationReadsItsKeysInOrder) {
    // With only the keys before key k present, the first key that configure misses is key k.
    // Key 26 repeats key 22 and cannot be missed.
    const std::vector<std::string> keys = {"CCD/OriginOffsetX",
                                           "CCD/OriginOffsetY",
                                           "CCD/Orientation",
                                           "CCD/NumRows",
                                           "CCD/NumColumns",
                                           "CCD/PixelSize",
                                           "CCD/Gain",
                                           "CCD/QuantumEfficiency",
                                           "CCD/FullWellSaturation",
                                           "CCD/DigitalSaturation",
                                           "CCD/ReadoutNoise",
                                           "CCD/ElectronicOffset",
                                           "CCD/ReadoutTime",
                                           "CCD/FlatfieldPtPNoise",
                                           "CCD/CTEMean",
                                           "CCD/IncludeFlatfield",
                                           "CCD/IncludePhotonNoise",
                                           "CCD/IncludeReadoutNoise",
                                           "CCD/IncludeCTIeffects",
                                           "CCD/IncludeOpenShutterSmearing",
                                           "CCD/IncludeVignetting",
                                           "CCD/WriteSubPixelImagesToHDF5",
                                           "CCD/IncludeConvolution",
                                           "CCD/IncludeFullWellSaturation",
                                           "CCD/IncludeDigitalSaturation",
                                           "SubField/ZeroPointRow",
                                           "SubField/ZeroPointColumn",
                                           "SubField/NumRows",
                                           "SubField/NumColumns",
                                           "SubField/NumBiasPrescanRows",
                                           "SubField/NumSmearingOverscanRows",
                                           "SubField/SubPixels",
                                           "RandomSeeds/ReadOutNoiseSeed",
                                           "RandomSeeds/PhotonNoiseSeed",
                                           "RandomSeeds/FlatFieldSeed"};
    // No detector in this chain, so the file holds nothing a detector writes until the
    // constructions below.
    auto chain = makeChain({}, false);
    // The full behaviour configuration, source of every key value copied below.
    ConfigurationParameters& complete = chain->configuration;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE("missing " + keys[k]);
        // Every section exists, so the message names the missing key itself.
        ConfigurationParameters partial;
        // A dummy key in each section makes the section present, so the refusal can only be about
        // the missing key, not about a missing section.
        for (const char* section : {"CCD", "SubField", "RandomSeeds"}) {
            partial.setParameter(std::string(section) + "/Unused", "0");
        }
        // Copies keys 0 to k-1 as strings, so the values are exactly those of the complete
        // configuration.
        for (std::size_t j = 0; j < k; ++j) {
            partial.setParameter(keys[j], complete.getString(keys[j]));
        }
        // "CCD/Gain" splits into section "CCD" and name "Gain", the two parts the message quotes.
        const std::string section = keys[k].substr(0, keys[k].find('/'));
        const std::string name = keys[k].substr(keys[k].find('/') + 1);
        try {
            // Expected to throw at key k. Reaching the next line means that key was not needed, or
            // not needed at this point.
            ProbeDetector detector(partial, chain->file, chain->camera);
            ADD_FAILURE() << "constructed without " << keys[k];
        } catch (const IllegalArgumentException& exception) {
            // The message must quote the key in the form "sub-field "Gain" of field "CCD"". The
            // whole message is printed on failure.
            EXPECT_NE(std::string::npos,
                      std::string(exception.what())
                          .find("sub-field \"" + name + "\" of field \"" + section + "\""))
                << exception.what();
        }
    }
    // The refused constructions created nothing in the file.
    EXPECT_NO_THROW(ProbeDetector detector(complete, chain->file, chain->camera));
}

// Runs three exposures with every effect on and three stars: two with the same configuration, one
// with other noise seeds. The first two must write identical pixel, bias and smearing maps, and
// the third must differ in each map.
TEST_F(DetectorBehaviour, DetectorsFromTheSameConfigurationWriteIdenticalImages) {
    // Full well 50000, gain 3 and offset 100 differ from the defaults, so saturation, gain and
    // offset all change the values.
    const ConfigurationOverrides everyEffect = {{"CCD/IncludeFlatfield", "yes"},
                                                {"CCD/IncludePhotonNoise", "yes"},
                                                {"CCD/IncludeReadoutNoise", "yes"},
                                                {"CCD/IncludeCTIeffects", "yes"},
                                                {"CCD/IncludeOpenShutterSmearing", "yes"},
                                                {"CCD/IncludeVignetting", "yes"},
                                                {"CCD/IncludeConvolution", "yes"},
                                                {"CCD/IncludeFullWellSaturation", "yes"},
                                                {"CCD/IncludeDigitalSaturation", "yes"},
                                                {"CCD/FullWellSaturation", "50000"},
                                                {"CCD/Gain", "3"},
                                                {"CCD/ElectronicOffset", "100"}};
    ConfigurationOverrides withStars = everyEffect;
    withStars.push_back({"ObservingParameters/StarCatalogFile",
                         writeStarCatalogue({{5, 7, 10.0}, {22, 30, 8.0}, {30, 12, 11.0}})});
    // Only the photon-noise and read-out-noise seeds change; the flat-field seed stays, so any
    // difference comes from those two noises.
    ConfigurationOverrides otherSeeds = withStars;
    otherSeeds.push_back({"RandomSeeds/PhotonNoiseSeed", "77"});
    otherSeeds.push_back({"RandomSeeds/ReadOutNoiseSeed", "78"});

    // Each call builds its own chain, and so its own output file, then returns copies of the three
    // maps taken before the chain is destroyed.
    auto expose = [this](const ConfigurationOverrides& overrides) {
        auto chain = makeChain(overrides);
        chain->detector->takeExposure(0.0, 5.0);
        // Convolution is on, so the PSF must have been prepared by the exposure.
        EXPECT_TRUE(chain->detector->psfIsSet());
        return std::vector<arma::Mat<float>>{chain->detector->pixels(), chain->detector->bias(),
                                             chain->detector->smearing()};
    };
    const auto first = expose(withStars);
    const auto second = expose(withStars);
    const auto reseeded = expose(otherSeeds);
    for (std::size_t k = 0; k < first.size(); ++k) {
        SCOPED_TRACE("map " + std::to_string(k) + " (pixel, bias, smearing)");
        // Same configuration, same seeds: every map must match bit for bit.
        EXPECT_TRUE(identical(first[k], second[k]));
        // New noise seeds must show in every map, including bias and smearing, which also receive
        // read-out noise.
        EXPECT_FALSE(identical(first[k], reseeded[k]));
        // Every value must be a whole number after the read-out.
        EXPECT_TRUE(arma::all(arma::vectorise(first[k]) == arma::floor(arma::vectorise(first[k]))));
        // 65535 is the digital saturation limit the detector logs for this configuration, so no
        // value may exceed it.
        EXPECT_LE(first[k].max(), 65535.0f);
    }
}

// Exposes one star at the centre of the 40 x 40 sub-pixel map, without and with convolution, on
// zero sky background. The convolved map must keep the flux, lower the peak and keep the centroid,
// and the PSF is only prepared by the first exposure.
TEST_F(DetectorBehaviour, ConvolutionPreparesThePsfOnFirstUse) {
    constexpr double kFluxTolerance = 1e-4;      // relative; the 20 x 20 PSF lies inside the map
    constexpr double kCentroidTolerance = 0.05;  // sub-pixels
    // Zero sky background makes the star the only light, so the sums and centroids below measure
    // the star alone.
    const ConfigurationOverrides base = {
        {"ObservingParameters/SkyBackground", "0.0"},
        {"ObservingParameters/StarCatalogFile", writeStarCatalogue({{20, 20, 10.0}})}};
    ConfigurationOverrides convolved = base;
    convolved.push_back({"CCD/IncludeConvolution", "yes"});

    // Without convolution: the reference map, whose sum is the star's flux.
    auto sharp = makeChain(base);
    sharp->detector->takeExposure(0.0, 5.0);
    auto blurred = makeChain(convolved);
    // Before any exposure the PSF is not prepared, although convolution is on.
    EXPECT_FALSE(blurred->detector->psfIsSet());
    blurred->detector->takeExposure(0.0, 5.0);
    EXPECT_TRUE(blurred->detector->psfIsSet());

    // Sums are taken in double, so accumulating 1600 floats adds no rounding of its own.
    const arma::Mat<double> before =
        arma::conv_to<arma::Mat<double>>::from(sharp->detector->subPixels());
    const arma::Mat<double> after =
        arma::conv_to<arma::Mat<double>>::from(blurred->detector->subPixels());
    const double flux = arma::accu(before);
    ASSERT_GT(flux, 0.0);
    // The convolution may lose at most 1e-4 of the flux.
    EXPECT_NEAR(flux, arma::accu(after), kFluxTolerance * flux);
    // A spread star cannot keep half its flux on one sub-pixel; the unconvolved star has it all on
    // one.
    EXPECT_LT(after.max(), 0.5 * flux);
    // Sub-pixel indices 0 to 39 along either axis, used as centroid weights.
    const arma::vec index = arma::regspace(0, 39);
    // arma::sum(after, 1) gives the sum of each row, so this is the row centroid. sum(after,
    // 0).t() below gives the column sums and the column centroid. Both must stay within 0.05
    // sub-pixels of 20.
    EXPECT_NEAR(20.0, arma::accu(arma::sum(after, 1) % index) / arma::accu(after),
                kCentroidTolerance);
    EXPECT_NEAR(20.0, arma::accu(arma::sum(after, 0).t() % index) / arma::accu(after),
                kCentroidTolerance);
}

// A kernel larger than the map is refused at the first exposure. The PSF must then count as not
// prepared, so the next exposure would try again.
TEST_F(DetectorBehaviour, PsfLargerThanTheSubPixelMapIsRejected) {
    // 12 pixels of 4 sub-pixels: a 48 x 48 kernel for a 40 x 40 map.
    auto chain =
        makeChain({{"CCD/IncludeConvolution", "yes"}, {"PSF/Gaussian/NumberOfPixels", "12"}});
    // The refusal comes from the exposure, not from construction, as the PSF is prepared on first
    // use.
    EXPECT_THROW(chain->detector->takeExposure(0.0, 5.0), IllegalArgumentException);
    // The failed preparation leaves the PSF marked as not set.
    EXPECT_FALSE(chain->detector->psfIsSet());
}

// What an exposure refused after the camera's part leaves behind in the output file, once the
// chain is gone: the camera's records of every exposure taken, the detector's images.
struct Recorded {
    // Start times of the exposures the camera recorded in /StarPositions.
    std::vector<double> starTimes;
    // Empty when no exposure was recorded.
    std::vector<double> fluxes;  // of the stars of the first exposure group
    // The recorded sky background values, one per recorded exposure in the tests below.
    std::vector<double> backgrounds;
    // Whether the detector wrote the first exposure's image.
    bool image = false;
};

// Opens the output file and collects what the camera and the detector recorded. The star records
// are read only when the time dataset exists, because a refused first exposure leaves none.
Recorded recordedIn(const std::string& outputFile) {
    HDF5File output;
    output.open(outputFile, true);
    Recorded recorded;
    if (output.hasDataset("/StarPositions", "Time")) {
        output.readArray("/StarPositions", "Time", recorded.starTimes);
        output.readArray("/StarPositions/Exposure000000", "flux", recorded.fluxes);
    }
    output.readArray("/Background", "skyBackground", recorded.backgrounds);
    // Only exposure 000000 is looked at; the callers refuse or check their first exposure.
    recorded.image = output.hasDataset("/Images", "image000000");
    return recorded;
}

// Each case makes the light of the first exposure non-finite at a different place: quantum
// efficiency, collecting area, transmission, flux zero point, magnitude, plate scale, sky
// background, or the single-precision map. The exact refusal message is checked, and the output
// file must keep no star time, no background and no image.
TEST_F(DetectorBehaviour, LightThatIsNotFiniteIsRefusedBeforeAnythingOfTheExposureIsRecorded) {
    // Finite configuration values and magnitudes whose products are not finite. Star 0 (V 8)
    // lands in pixel (5, 5) and is recorded first; star 1, of the case's magnitude, lands in
    // pixel (1, 7). The refusal names the quantity; neither the camera's records nor the
    // detector's datasets keep anything of the exposure.
    auto star = [](const std::string& id, const std::string& vmag, const std::string& rate) {
        // Builds the camera's message for a star whose photon count per time step is infinite,
        // with the rate of a V 0 star as it is printed.
        return "Camera: star " + id + " of V magnitude " + vmag +
               " brings inf photons in a time step of 2 s: its flux must be finite (a star of V "
               "magnitude 0 brings " +
               rate +
               " photons per second, \"ObservingParameters/Fluxm0\" times "
               "\"Camera/ThroughputBandwidth\", \"Telescope/TransmissionEfficiency\" and "
               "\"Telescope/LightCollectingArea\").";
    };
    // One way to make the exposure's light non-finite, the magnitude of star 1 for it, extra
    // overrides, and the exact refusal expected.
    const struct {
        const char* name;
        double vmag;  // of star 1
        ConfigurationOverrides overrides;
        std::string message;
    } cases[] = {
        {"quantum efficiency",
         8.0,
         {{"CCD/QuantumEfficiency", "3.4e38"}},
         "Detector: the quantum-efficiency product of pixel (0, 0) is inf electrons (50 photons "
         "times \"CCD/QuantumEfficiency\" 3.4e+38): it must be finite."},
        {"collecting area",
         8.0,
         {{"Telescope/LightCollectingArea", "1e308"}},
         star("0", "8", "inf")},
        {"transmission",
         8.0,
         {{"Telescope/TransmissionEfficiency", "1e308"}},
         star("0", "8", "inf")},
        {"flux zero point", 8.0, {{"ObservingParameters/Fluxm0", "1e308"}}, star("0", "8", "inf")},
        {"magnitude", -1000.0, {}, star("1", "-1000", "8e+07")},
        {"plate scale",
         8.0,
         {{"Camera/PlateScale", "1e308"}, {"ObservingParameters/SkyBackground", "-1"}},
         "Camera: the sky background from the sky model is inf photons per pixel (zodiacal light "
         "inf plus background starlight inf, over a pixel of inf sr): it must be finite."},
        {"sky background",
         8.0,
         {{"ObservingParameters/SkyBackground", "1e308"}},
         "Camera: the sky background of \"ObservingParameters/SkyBackground\" 1e+308 photons per "
         "pixel and second over 5 s is inf photons per pixel: it must be finite."},
        // Finite in double precision, beyond single precision on the map.
        {"sky background beyond single precision",
         8.0,
         {{"ObservingParameters/SkyBackground", "1e300"}},
         "Detector: the light integrated into pixel (0, 0) is inf photons: it must be finite."},
        {"star beyond single precision",
         -80.0,
         {},
         "Detector: the light integrated into pixel (1, 7) is inf photons: it must be finite."},
    };
    // Each case writes its own catalogue and uses its own chain and output file, so no case sees
    // another's records.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        {
            // A chain only for placing the stars. It is destroyed at the end of the block, before
            // the chain that exposes is built.
            auto geometry = makeChain();
            // Star 0 at sub-pixel (22, 22) is pixel (5.5, 5.5), in pixel (5, 5). Star 1 at (6, 30)
            // is pixel (1.5, 7.5), in pixel (1, 7), where the last case expects the overflow.
            for (const auto& [subRow, subColumn, vmag] :
                 {std::tuple<double, double, double>{22, 22, 8.0}, {6, 30, c.vmag}}) {
                const auto position = skyPositionOfSubPixel(*geometry, subRow, subColumn);
                char line[128];
                // %g prints -1000 as "-1000" and 8 as "8", the way the expected messages quote the
                // magnitudes.
                std::snprintf(line, sizeof line, "%.15f %.15f %g", position.first, position.second,
                              vmag);
                lines.push_back(line);
            }
        }
        ConfigurationOverrides overrides = {
            {"ObservingParameters/StarCatalogFile", writeCatalogue(c.name, lines)}};
        // Case overrides come after the catalogue, so they cannot replace it.
        overrides.insert(overrides.end(), c.overrides.begin(), c.overrides.end());
        auto chain = makeChain(overrides);
        // The file just registered for this chain's output, read back once the chain is gone.
        const std::string outputFile = scratchFiles.back();
        // The first case: 50 photons in pixel (0, 0) times 3.4e38 exceeds the largest float, about
        // 3.4e38. The last two cases are finite in double but not once stored in the
        // single-precision map: 1e300 photons per second over 5 s, and the star of magnitude -80.
        EXPECT_EQ(c.message, refusalOf([&] { chain->detector->takeExposure(0.0, 5.0); }));
        // Releases the file before recordedIn opens it.
        chain.reset();

        const Recorded recorded = recordedIn(outputFile);
        // A refused exposure must leave no camera record of any kind behind.
        EXPECT_TRUE(recorded.starTimes.empty());
        EXPECT_TRUE(recorded.backgrounds.empty());
        EXPECT_FALSE(recorded.image);
    }
}

// Takes exposures at 100 s and 200 s, once alone and once with a refused exposure at 100 s between
// them. The camera's records must be the same in both runs.
TEST_F(DetectorBehaviour, ExposureRefusedAfterTheCameraLeavesOnlyTheRecordsOfTheOthers) {
    // One time step per exposure (no drift), so that exposures may start at the same time and
    // share one record. The refused exposure at 100 s between two taken ones must leave the
    // records of a chain that never saw it.
    const std::string catalogue = writeStarCatalogue({{22, 22, 8.0}});
    // Runs the three exposures with or without the refused one and returns what the output file
    // keeps.
    auto recordsOf = [&](bool withRefusal) {
        // Without its own detector, so the RefusingDetector is the only detector on the file.
        auto chain = makeChain(
            {{"ObservingParameters/StarCatalogFile", catalogue}, {"Telescope/DriftTimeScale", "0"}},
            false);
        const std::string outputFile = scratchFiles.back();
        {
            // Declared in an inner block so it is destroyed before chain.reset releases the camera
            // and file it uses.
            RefusingDetector detector(chain->configuration, chain->file, chain->camera);
            // The first accepted exposure, at 100 s.
            detector.takeExposure(100.0, 5.0);
            if (withRefusal) {
                // The flag makes the next exposure refuse after the camera's part has run.
                detector.refuse = true;
                // Starts at the same 100 s as the accepted one. With no drift there is one time
                // step, so the two would share a record if the refused one left any.
                EXPECT_EQ("RefusingDetector: refused",
                          refusalOf([&] { detector.takeExposure(100.0, 5.0); }));
                // Cleared again, so the exposure at 200 s is accepted.
                detector.refuse = false;
            }
            detector.takeExposure(200.0, 5.0);
        }
        chain.reset();
        return recordedIn(outputFile);
    };
    const Recorded expected = recordsOf(false);
    const Recorded recorded = recordsOf(true);
    // Checks the reference run itself: two records, at 100 s and 200 s.
    ASSERT_EQ(std::vector<double>({100.0, 200.0}), expected.starTimes);
    // One star, so the first exposure's group holds one flux.
    ASSERT_EQ(1u, expected.fluxes.size());
    // The refused exposure added no time, no flux and no background to the records.
    EXPECT_EQ(expected.starTimes, recorded.starTimes);
    EXPECT_EQ(expected.fluxes, recorded.fluxes);
    EXPECT_EQ(expected.backgrounds, recorded.backgrounds);
}

// Puts a dataset where the first sub-pixel image would go. The first exposure is then refused with
// nothing of it kept. After reconfiguring without sub-pixel images, the next exposure writes its
// maps as number 000000.
TEST_F(DetectorBehaviour, MapsThatCannotBeWrittenLeaveTheirNumberToTheNextExposure) {
    // A dataset in the way of the sub-pixel map refuses the exposure's maps after its images were
    // made; none of them is kept, and the next exposure, without sub-pixel maps, takes the number.
    auto chain = makeChain();
    // Any dataset of that name blocks the write; its contents do not matter.
    arma::Mat<float> obstacle(1, 1, arma::fill::zeros);
    chain->file.writeArray("/SubPixelImages", "subPixelImage000000", obstacle);
    // Writing over the existing dataset is refused as an H5GroupException.
    EXPECT_THROW(chain->detector->takeExposure(0.0, 5.0), H5GroupException);
    // The image was made before the sub-pixel map failed, yet it is not kept.
    EXPECT_FALSE(chain->file.hasDataset("/Images", "image000000"));

    // A fresh configuration with sub-pixel images turned off, so the obstacle is no longer written
    // over.
    ConfigurationParameters withoutSubPixelMaps =
        chains.configurationWith({{"CCD/WriteSubPixelImagesToHDF5", "no"}});
    // Reconfigures the existing detector in place; its output file and exposure numbering carry
    // over.
    chain->detector->configure(withoutSubPixelMaps);
    // Must take number 000000, which the refused exposure left free.
    chain->detector->takeExposure(10.0, 5.0);
    for (const auto& [group, name] : {std::pair<const char*, const char*>{"/Images", "image"},
                                      {"/SmearingMaps", "smearingMap"},
                                      {"/BiasMaps", "biasMap"}}) {
        SCOPED_TRACE(name);
        // Exactly one exposure's image, smearing and bias map exist, under number 000000.
        EXPECT_TRUE(chain->file.hasDataset(group, std::string(name) + "000000"));
        EXPECT_FALSE(chain->file.hasDataset(group, std::string(name) + "000001"));
    }
}

// Limits the size of files that this process writes to the size of `fileName` now (writes past it
// fail with EFBIG), for its lifetime. Only the soft limit, which the process may raise again.
class FileSizeLimit {
public:
    // Saves the current limit and the SIGXFSZ handler. Ignoring the signal makes writes past the
    // limit fail with EFBIG instead of ending the process.
    explicit FileSizeLimit(const std::string& fileName) {
        getrlimit(RLIMIT_FSIZE, &before);
        handlerBefore = signal(SIGXFSZ, SIG_IGN);
        struct stat status;
        // A file that cannot be stat'ed gives a limit of 0 bytes.
        const rlim_t size = stat(fileName.c_str(), &status) == 0 ? status.st_size : 0;
        // Only the soft limit is lowered; the hard limit stays as it was.
        const rlimit limit{size, before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The previous limit is restored before the previous handler, so no write that exceeds the
        // limit can meet a handler restored to the default.
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, handlerBefore);
    }
    // Not copyable: a copy would restore the limit and handler a second time when destroyed.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    // The limit at construction, restored by the destructor.
    rlimit before{};
    // The SIGXFSZ handler that signal replaced.
    void (*handlerBefore)(int) = SIG_DFL;
};

// "000012".
std::string numbered(int k) {
    // Room for the six digits, a sign and longer numbers; %06d pads with zeros.
    char text[16];
    std::snprintf(text, sizeof text, "%06d", k);
    return text;
}

// In a child process, limits the output file to its current size and exposes until one exposure is
// refused for lack of space. Then it lifts the limit and retakes that exposure. The file must end
// with datasets 0 to `refused` only and one camera record per accepted time.
TEST_F(DetectorBehaviour, MapsThatFailAtTheirWriteOutLeaveBothNumbersAndNoRecords) {
    // The output file may not grow: the exposures go on until one's maps find no more space
    // reserved, after its image and its sub-pixel image have taken their numbers. That exposure
    // is refused whole; the next one, with room again, takes both numbers and the camera's
    // records of it are the only ones of the refused exposure's time.
    const std::string catalogue = writeStarCatalogue({{22, 22, 8.0}});
    // Registered as a scratch file, so the parent removes the file the child writes.
    const std::string outputFile = scratchFile("maps.hdf5");
    // Bounds the loop, so a file that never fills ends the child with a report the assertions
    // reject.
    constexpr int kMostExposures = 40;
    // The file-size limit and the SIGXFSZ handling stay in the child, away from the test process.
    // The child returns what it writes into report.
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        // Built before the limit, so creating the chain and its detector may still grow the file.
        auto chain =
            makeChainOnFile(outputFile, {{"ObservingParameters/StarCatalogFile", catalogue},
                                         {"Telescope/DriftTimeScale", "0"}});
        int exposure = 0;
        {
            // From its current size on, the file cannot grow. Exposures succeed only while they
            // fit into space the file already holds.
            FileSizeLimit limit(outputFile);
            for (; exposure < kMostExposures; ++exposure) {
                try {
                    // Exposure k starts at 10 k seconds.
                    chain->detector->takeExposure(10.0 * exposure, 5.0);
                } catch (const H5FileException& exception) {
                    // The report line is "refused k: message", parsed by the parent below.
                    report +=
                        "refused " + std::to_string(exposure) + ": " + exception.what() + "\n";
                    // The loop stops with exposure equal to the refused index, which the retake
                    // below uses.
                    break;
                }
            }
        }
        // The limit is gone at the end of the block above. The retake starts at the refused
        // exposure's time, 10 x refused seconds.
        chain->detector->takeExposure(10.0 * exposure, 5.0);
        report += "taken " + std::to_string(exposure) + "\n";
    });
    const std::vector<std::string> lines = linesOf(outcome.report);
    // One "refused" line and one "taken" line. A child that never ran out of space reports only
    // "taken 40" and fails here.
    ASSERT_EQ(2u, lines.size()) << outcome.report;
    // rfind with position 0 matches only at the start, so this checks the prefix.
    ASSERT_EQ(0u, lines[0].rfind("refused ", 0)) << lines[0];
    // The refusal must come from the file-size limit, whose error text is strerror(EFBIG).
    EXPECT_NE(std::string::npos, lines[0].find(std::strerror(EFBIG))) << lines[0];
    // The number follows the 8 characters of "refused ".
    const int refused = std::stoi(lines[0].substr(8));
    // At least one exposure must have fitted before the file filled, or the refusal would be about
    // something else.
    ASSERT_GT(refused, 0);
    EXPECT_EQ("taken " + std::to_string(refused), lines[1]);

    // Opened only after the child has ended, so the file is complete.
    HDF5File output(outputFile, true);
    for (const auto& [group, name] : {std::pair<const char*, const char*>{"/Images", "image"},
                                      {"/SmearingMaps", "smearingMap"},
                                      {"/BiasMaps", "biasMap"},
                                      {"/SubPixelImages", "subPixelImage"}}) {
        SCOPED_TRACE(name);
        // `refused` exposures were accepted before the refusal, plus the retake: datasets 0 to
        // refused must exist and refused + 1 must not. The retake took the refused exposure's
        // number.
        for (int k = 0; k <= refused + 1; ++k) {
            EXPECT_EQ(k <= refused, output.hasDataset(group, std::string(name) + numbered(k))) << k;
        }
    }
    output.close();
    const Recorded recorded = recordedIn(outputFile);
    std::vector<double> times;
    // One record per accepted time: 0, 10, up to 10 x refused seconds. The retake's record is the
    // only one at its time.
    for (int k = 0; k <= refused; ++k) {
        times.push_back(10.0 * k);
    }
    EXPECT_EQ(times, recorded.starTimes);
    // One background per recorded time, none for the refused exposure.
    EXPECT_EQ(times.size(), recorded.backgrounds.size());
}

// ---- Flat field and vignetting ------------------------------------------------------------------

// Behaviour of the detector's flat field and vignetting map: the flat field's range and seed, a
// single sub-pixel, and the vignetting's fall-off with the distance from the optical axis.

constexpr double kBlockMeanTolerance = 1e-6;  // a float mean of 16 values near 1

// For each peak-to-peak amplitude the flat field must reach exactly 1 - amplitude at its minimum
// and 1 at its maximum. It must be written whole as "IRNU" and as 4 x 4 block means as "PRNU".
TEST_F(DetectorBehaviour, FlatfieldSpansItsPeakToPeakRange) {
    for (const char* amplitude : {"0.0", "0.02", "0.5"}) {
        SCOPED_TRACE(std::string("CCD/FlatfieldPtPNoise = ") + amplitude);
        auto chain = makeChain({{"CCD/FlatfieldPtPNoise", amplitude}});
        // A reference into the detector's map, valid while chain lives, which is this loop
        // iteration.
        const arma::Mat<float>& flatfield = chain->detector->flatfield();
        const double peakToPeak = std::stod(amplitude);
        // Amplitude 0.0 makes the minimum 1, so the flat field is all ones.
        EXPECT_FLOAT_EQ(1.0 - peakToPeak, flatfield.min());
        EXPECT_FLOAT_EQ(1.0f, flatfield.max());

        // "IRNU" is the map itself, "PRNU" its means over the 4 x 4 blocks of each pixel.
        arma::Mat<float> written;
        chain->file.readArray("/Flatfield", "IRNU", written);
        EXPECT_TRUE(identical(flatfield, written));
        // The 40 x 40 sub-pixel flat field gives one mean per pixel: 10 x 10.
        chain->file.readArray("/Flatfield", "PRNU", written);
        ASSERT_EQ(10u, written.n_rows);
        ASSERT_EQ(10u, written.n_cols);
        for (arma::uword i = 0; i < 10; ++i) {
            for (arma::uword j = 0; j < 10; ++j) {
                // Block (i, j) covers sub-pixels 4i to 4i + 3 and 4j to 4j + 3: pixel (2, 3)
                // averages rows 8 to 11 and columns 12 to 15.
                const float mean =
                    arma::accu(flatfield.submat(4 * i, 4 * j, 4 * i + 3, 4 * j + 3)) / 16.0f;
                EXPECT_NEAR(mean, written(i, j), kBlockMeanTolerance);
            }
        }
    }
}

// The flat field must not change when the photon-noise and read-out-noise seeds do, and must
// change with the flat-field seed.
TEST_F(DetectorBehaviour, FlatfieldDependsOnlyOnItsSeed) {
    // Copies the map inside the full expression, while the temporary chain holding it still
    // exists.
    const auto flatfieldFor = [this](const ConfigurationOverrides& overrides) {
        return arma::Mat<float>(makeChain(overrides)->detector->flatfield());
    };
    const arma::Mat<float> first = flatfieldFor({});
    // Other noise seeds do not touch the flat field; another flat-field seed changes it.
    EXPECT_TRUE(identical(first, flatfieldFor({{"RandomSeeds/PhotonNoiseSeed", "5"},
                                               {"RandomSeeds/ReadOutNoiseSeed", "6"}})));
    // Any change of the flat-field seed must change the map.
    EXPECT_FALSE(identical(first, flatfieldFor({{"RandomSeeds/FlatFieldSeed", "26"}})));
}

// With one sub-pixel in total, the flat field has a single value, which is also its maximum, and
// must be exactly 1.
TEST_F(DetectorBehaviour, FlatfieldOfASingleSubPixelIsOne) {
    auto chain = makeChain(
        {{"SubField/NumRows", "1"}, {"SubField/NumColumns", "1"}, {"SubField/SubPixels", "1"}});
    ASSERT_EQ(1u, chain->detector->flatfield().n_elem);
    EXPECT_EQ(1.0f, chain->detector->flatfield()(0, 0));
}

// Checks that the vignetting map is 1 at the optical axis, never above 1, and written as
// "vignettingMap". Far from the axis it must be lower and fall strictly with every row and column
// step.
TEST_F(DetectorBehaviour, VignettingIsOneOnTheAxisAndFallsOffWithDistance) {
    // With the default zero point, the sub-field's element (0, 0) must have vignetting exactly 1,
    // the on-axis value.
    auto onAxis = makeChain();
    const arma::Mat<float>& corner = onAxis->detector->vignetting();
    EXPECT_EQ(1.0f, corner(0, 0));
    EXPECT_LE(corner.max(), 1.0f);
    arma::Mat<float> written;
    onAxis->file.readArray("/Vignetting", "vignettingMap", written);
    EXPECT_TRUE(identical(corner, written));

    // Far from the axis the fall-off shows in every step along the rows and the columns.
    auto offAxis =
        makeChain({{"SubField/ZeroPointRow", "2000"}, {"SubField/ZeroPointColumn", "2000"}});
    const arma::Mat<float>& far = offAxis->detector->vignetting();
    // Every off-axis value is below every value of the near sub-field.
    EXPECT_LT(far.max(), corner.min());
    // Along increasing rows and columns the distance from the axis only grows here, so each step
    // must lower the vignetting strictly.
    for (arma::uword i = 0; i < far.n_rows; ++i) {
        for (arma::uword j = 0; j < far.n_cols; ++j) {
            SCOPED_TRACE("pixel (" + std::to_string(i) + ", " + std::to_string(j) + ")");
            if (i + 1 < far.n_rows) {
                EXPECT_LT(far(i + 1, j), far(i, j));
            }
            if (j + 1 < far.n_cols) {
                EXPECT_LT(far(i, j + 1), far(i, j));
            }
        }
    }
}

// ---- Read-out effects ---------------------------------------------------------------------------

// Behaviour of the detector's read-out effects on hand-made maps: the element-wise steps, full-well
// bleeding, charge transfer, open-shutter smearing, read-out and photon noise, and a read-out with
// every effect switched off.

constexpr double kKSigma = 5.0;  // width of the statistical acceptance bands

// Uniform random map with its own engine, so the presets do not depend on other tests.
arma::Mat<float> randomMap(arma::uword rows, arma::uword columns, float low, float high,
                           unsigned int seed) {
    // A fresh engine per call: the same seed always gives the same map, whatever ran before.
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    arma::Mat<float> map(rows, columns);
    // imbue fills in column-major order, one draw per element.
    map.imbue([&]() { return uniform(engine); });
    return map;
}

// Presets the four maps: sub-pixels, pixels, bias, smearing.
void presetMaps(ProbeDetector& detector, float low, float high, unsigned int seed) {
    // Sizes are read from the detector's current maps, so each preset fits its map.
    const arma::Mat<float>& sub = detector.subPixels();
    detector.presetSubPixels(randomMap(sub.n_rows, sub.n_cols, low, high, seed));
    // setSubfield replaces the pixel map. Seeds seed to seed + 3 give the four maps different
    // values.
    detector.setSubfield(
        randomMap(detector.pixels().n_rows, detector.pixels().n_cols, low, high, seed + 1));
    detector.presetBias(
        randomMap(detector.bias().n_rows, detector.bias().n_cols, low, high, seed + 2));
    detector.presetSmearing(
        randomMap(detector.smearing().n_rows, detector.smearing().n_cols, low, high, seed + 3));
}

// Runs each element-wise read-out step on random maps. Each must leave the sub-pixel map untouched
// and apply exactly the single-precision operation of the case: to the pixel map only for quantum
// efficiency, to all three maps for gain, offset and saturation.
TEST_F(DetectorBehaviour, ElementWiseReadOutStepsAreExactInSinglePrecision) {
    // 0.87 and 1/3 are not single-precision numbers: rounding the factor first, and dividing by
    // the gain rather than multiplying by its reciprocal, is what the exact comparison checks.
    auto chain = makeChain({{"CCD/QuantumEfficiency", "0.87"},
                            {"CCD/Gain", "3"},
                            {"CCD/ElectronicOffset", "1000"},
                            {"CCD/DigitalSaturation", "60000"}});
    ProbeDetector& detector = *chain->detector;
    // A step, the single-precision operation it must apply to each value, and whether it also
    // changes the bias and smearing maps.
    struct Case {
        const char* name;
        std::function<void()> step;
        std::function<float(float)> expected;
        bool changesBiasAndSmearing;
    };
    // Quantum efficiency multiplies by 0.87 rounded to float. Gain divides by 3.0f. Offset adds
    // 1000. Saturation clamps at 60000, so values drawn up to 70000 show its effect.
    const Case cases[] = {
        {"applyQuantumEfficiency", [&] { detector.applyQuantumEfficiency(); },
         [](float v) { return v * static_cast<float>(0.87); }, false},
        {"applyGain", [&] { detector.applyGain(); }, [](float v) { return v / 3.0f; }, true},
        {"addElectronicOffset", [&] { detector.addElectronicOffset(); },
         [](float v) { return v + 1000.0f; }, true},
        {"applyDigitalSaturation", [&] { detector.applyDigitalSaturation(); },
         [](float v) { return std::min(v, 60000.0f); }, true},
    };
    // Each case gets new maps: seeds 21, 31, 41 and 51.
    unsigned int seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presetMaps(detector, 0.0f, 70000.0f, seed += 10);
        // A copy, so the comparison below sees the value before the step.
        const arma::Mat<float> subPixels = detector.subPixels();
        const std::vector<arma::Mat<float>> before = {detector.pixels(), detector.bias(),
                                                      detector.smearing()};
        c.step();
        EXPECT_TRUE(identical(subPixels, detector.subPixels()));
        const std::vector<const arma::Mat<float>*> after = {&detector.pixels(), &detector.bias(),
                                                            &detector.smearing()};
        for (std::size_t k = 0; k < after.size(); ++k) {
            arma::Mat<float> expected = before[k];
            // The pixel map (k = 0) always changes; bias and smearing only for steps that apply to
            // them.
            if (k == 0 || c.changesBiasAndSmearing) {
                expected.transform(c.expected);
            }
            EXPECT_TRUE(identical(expected, *after[k]))
                << "map " << k << " (pixel, bias, smearing)";
        }
    }
}

// A NaN, +inf or -inf in the last pixel must stop quantum efficiency with a message naming pixel
// (9, 9). The pixel map must stay as it was, so no pixel before it was changed.
TEST_F(DetectorBehaviour, QuantumEfficiencyRefusesAPixelThatIsNotFiniteAndLeavesTheMap) {
    auto chain = makeChain({{"CCD/QuantumEfficiency", "0.87"}});
    ProbeDetector& detector = *chain->detector;
    const struct {
        float photons;
        const char* text;
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), "nan"},
                 {std::numeric_limits<float>::infinity(), "inf"},
                 {-std::numeric_limits<float>::infinity(), "-inf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Whole numbers from 0 to 1000 with seed 71, the same map in each case.
        arma::Mat<float> pixels = randomWholeMap(10, 10, 0, 1000, 71);
        // The last pixel, so the earlier 99 pixels could have been processed before the bad one is
        // met.
        pixels(9, 9) = c.photons;
        detector.setSubfield(pixels);
        EXPECT_EQ(std::string("Detector: the quantum-efficiency product of pixel (9, 9) is ") +
                      c.text + " electrons (" + c.text +
                      " photons times \"CCD/QuantumEfficiency\" 0.87): it must be finite.",
                  refusalOf([&] { detector.applyQuantumEfficiency(); }));
        // Compared bit for bit, so the NaN case can match its own NaN.
        EXPECT_TRUE(bitIdentical(pixels, detector.pixels()));
    }
}

// Full well 1000 on a 10-row column. A pixel above the level keeps FW, and half its excess goes to
// higher rows and half to lower rows. Each half fills pixels toward FW, passes over full ones, and
// is lost past the sub-field's edge. In the first case, 5 FW in row 9 leaves 4000: 2000 upward is
// lost, and 2000 downward tops rows 8 and 7 up by 999 each, with the last 2 going to row 6, which
// becomes 3.
TEST_F(DetectorBehaviour, FullWellSaturationBleedsAlongTheColumn) {
    // Full well 1000 on a 10-row sub-field; the pattern sits in column 3, the other columns
    // hold ones and must stay so.
    constexpr float FW = 1000.0f;
    // The column before and after saturation; the other nine columns stay ones.
    struct Case {
        const char* name;
        std::vector<float> column;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"5 FW in the last row: the upward half leaves the sub-field",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 5 * FW},
         {1, 1, 1, 1, 1, 1, 3, FW, FW, FW}},
        {"3 FW in two adjacent rows: the upward carry passes over the saturated row",
         {1, 1, 1, 1, 3 * FW, 3 * FW, 1, 1, 1, 1},
         {1, 3, FW, FW, FW, FW, FW, FW, 3, 1}},
        {"1.5 FW on an empty column: half the excess on each side",
         {0, 0, 0, 0, 0, 1.5f * FW, 0, 0, 0, 0},
         {0, 0, 0, 0, 250, FW, 250, 0, 0, 0}},
        {"a row exactly at FW is passed over upwards",
         {0, 1400, FW, 0, 0, 0, 0, 0, 0, 0},
         {200, FW, FW, 200, 0, 0, 0, 0, 0, 0}},
        {"3 FW in row 0: the downward half is lost",
         {3 * FW, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {FW, FW, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Built once; each case replaces the pixel map through setSubfield.
    auto chain = makeChain({{"CCD/FullWellSaturation", "1000"}});
    ProbeDetector& detector = *chain->detector;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arma::Mat<float> subfield(10, 10, arma::fill::ones);
        subfield.col(3) = arma::Col<float>(c.column);
        detector.setSubfield(subfield);
        detector.applyFullWellSaturation();
        subfield.col(3) = arma::Col<float>(c.expected);
        // On failure, prints the resulting column 3 as a row.
        EXPECT_TRUE(identical(subfield, detector.pixels())) << detector.pixels().col(3).t();
    }
}

// Puts one pixel above FW on an empty column, at rows 1 to 8 and several amplitudes. Where each
// half of the excess has room, the column total must be kept and the maximum must be exactly FW.
TEST_F(DetectorBehaviour, FullWellSaturationConservesChargeThatFitsTheColumn) {
    // A single pixel above the level, with room for both halves of its excess: nothing is lost
    // and no pixel ends above the level, for every row and amplitude of the grid.
    constexpr double FW = 1000.0;
    auto chain = makeChain({{"CCD/FullWellSaturation", "1000"}});
    ProbeDetector& detector = *chain->detector;
    // Rows 1 to 8, so each half of the excess has at least one row to move into.
    for (arma::uword row = 1; row + 1 < 10; ++row) {
        for (double amplitude : {1001.0, 1500.0, 2000.0, 2998.0, 4000.0}) {
            // 4000 in row 1 gives a half excess of 1500. Only one row (row 0, up to 1000) lies on
            // the lower side, so that case is skipped.
            const double halfExcess = (amplitude - FW) / 2;
            if (halfExcess > row * FW || halfExcess > (9 - row) * FW) {
                continue;
            }
            SCOPED_TRACE("row " + std::to_string(row) + ", amplitude " + std::to_string(amplitude));
            arma::Mat<float> subfield(10, 10, arma::fill::zeros);
            subfield(row, 6) = static_cast<float>(amplitude);
            detector.setSubfield(subfield);
            detector.applyFullWellSaturation();
            // Whole and half values are exact in float, so the sum in double must equal the
            // amplitude exactly.
            EXPECT_EQ(amplitude, arma::accu(arma::conv_to<arma::mat>::from(detector.pixels())));
            // The saturated pixel keeps exactly FW, and nothing else reaches it.
            EXPECT_EQ(static_cast<float>(FW), detector.pixels().max());
        }
    }
}

// With CTE exactly 1, no charge is left behind at any distance from the register, so the map must
// be unchanged for zero points 0, 10 and 4000.
TEST_F(DetectorBehaviour, CteOfOneLeavesTheSubfieldUnchanged) {
    auto chain = makeChain({{"CCD/CTEMean", "1.0"}});
    ProbeDetector& detector = *chain->detector;
    for (unsigned int zeroPointRow : {0u, 10u, 4000u}) {
        SCOPED_TRACE("zero-point row " + std::to_string(zeroPointRow));
        // Each zero point gets its own seed: 100, 110 and 4100.
        presetMaps(detector, 0.0f, 1000.0f, 100 + zeroPointRow);
        // Moved after the preset; the CTE depends on the sub-field's CCD row, and the values do
        // not.
        detector.setZeroPointRow(zeroPointRow);
        const arma::Mat<float> before = detector.pixels();
        detector.applyCte();
        EXPECT_TRUE(identical(before, detector.pixels()));
    }
}

// Compares CTE with its closed form for two rows at CCD row 0 and one row at CCD row 1. For CTE
// 0.5 and row values a = 100 and b = 200, row 1 is 0.5 x 0.5 x 100 + 0.25 x 200 = 75.
TEST_F(DetectorBehaviour, CteMatchesTheClosedFormOnSmallSubfields) {
    constexpr double kRelativeTolerance = 1e-6;
    for (double cte : {0.5, 0.9, 0.9999}) {
        SCOPED_TRACE("CTE " + std::to_string(cte));
        const std::string value = std::to_string(cte);
        {
            // Row 0 read out directly: exactly CTE (in single precision) times row 0.
            auto chain = makeChain({{"CCD/CTEMean", value}, {"SubField/NumRows", "2"}});
            ProbeDetector& detector = *chain->detector;
            presetMaps(detector, 1.0f, 1000.0f, 7);
            const arma::Mat<float> before = detector.pixels();
            detector.applyCte();
            // Row 0 is compared exactly with the float product, since one transfer is a single
            // multiplication.
            EXPECT_TRUE(identical(arma::Mat<float>(before.row(0) * static_cast<float>(cte)),
                                  arma::Mat<float>(detector.pixels().row(0))));
            // Row 1: CTE (1 - CTE) a + CTE^2 b.
            for (arma::uword c = 0; c < before.n_cols; ++c) {
                // Computed in double from the float inputs; the relative tolerance absorbs the
                // detector's own rounding.
                const double expected = cte * (1 - cte) * before(0, c) + cte * cte * before(1, c);
                EXPECT_NEAR(expected, detector.pixels()(1, c), kRelativeTolerance * expected);
            }
        }
        {
            // One row at CCD row 1: one transfer to reach row 0, one into the register.
            auto chain = makeChain({{"CCD/CTEMean", value},
                                    {"SubField/NumRows", "1"},
                                    {"SubField/ZeroPointRow", "1"}});
            ProbeDetector& detector = *chain->detector;
            presetMaps(detector, 1.0f, 1000.0f, 8);
            const arma::Mat<float> before = detector.pixels();
            detector.applyCte();
            for (arma::uword c = 0; c < before.n_cols; ++c) {
                // Two transfers: CTE 0.9 leaves 0.81 of the value.
                const double expected = cte * cte * before(0, c);
                EXPECT_NEAR(expected, detector.pixels()(0, c), kRelativeTolerance * expected);
            }
        }
    }
}

// A 500 x 2 sub-field at CCD row 4000. Column 0 holds one packet of 1000 in row 0, column 1 ones
// throughout. CTE 0.975 must keep values finite and non-negative, read out column 0's charge
// within 1e-4, and keep some charge in the last row of column 1.
TEST_F(DetectorBehaviour, CteStaysFiniteAndConservesChargeFarFromTheRegister) {
    // At CCD row 4000 with 500 rows, binomial coefficients pass the double range (ln C(4500,
    // 250) is about 970). A packet in sub-field row 0 arrives spread over about 103 +- 10 read-
    // outs (1 - CTE = 0.025), all well inside the 500 rows, so its charge is all read out.
    constexpr double kChargeTolerance = 1e-4;  // relative
    auto chain = makeChain({{"CCD/CTEMean", "0.975"},
                            {"SubField/NumRows", "500"},
                            {"SubField/NumColumns", "2"},
                            {"SubField/SubPixels", "1"}});
    ProbeDetector& detector = *chain->detector;
    // The zero point is moved after construction through the test hook, not through the
    // configuration.
    detector.setZeroPointRow(4000);
    arma::Mat<float> subfield(500, 2, arma::fill::zeros);
    subfield(0, 0) = 1000.0f;
    subfield.col(1).fill(1.0f);
    // Sets the pixel map whose read-out is computed.
    detector.setSubfield(subfield);
    detector.applyCte();
    const arma::Mat<float>& after = detector.pixels();
    // The far distance must not turn into inf or NaN anywhere.
    EXPECT_TRUE(after.is_finite());
    EXPECT_GE(after.min(), 0.0f);
    EXPECT_NEAR(1000.0, arma::accu(arma::conv_to<arma::vec>::from(after.col(0))),
                kChargeTolerance * 1000.0);
    // The uniform column cannot gain charge: at most its 500 ones.
    EXPECT_LE(arma::accu(after.col(1)), 500.0f);
    // The last row still receives some charge.
    EXPECT_GT(after(499, 1), 0.0f);
}

// Smearing adds to each column of the pixel map and of the smearing map the column mean times the
// read-out to exposure ratio, with the bias and sub-pixel maps left alone. Both ratios are
// checked: 4 / 80 = 0.05, and 0.3 / 80, whose float value depends on where the rounding happens.
TEST_F(DetectorBehaviour, OpenShutterSmearingAddsTheColumnMeans) {
    // Exposures of 20 read-out times: each column of the sub-field and of the smearing map grows
    // by its sub-field column mean times the ratio of the read-out time to the exposure time,
    // divided in double and rounded once (0.3 / 80 is 0.00375 rounded down, float(0.3) / 80 is
    // rounded up). Whole numbers keep the column sums exact.
    const struct {
        // Kept as text, passed to the configuration unchanged.
        const char* readoutTime;  // [s]
        double exposureTime;      // [s]
        float ratio;
    } cases[] = {{"4.0", 80.0, 0.05f}, {"0.3", 80.0, 0.00374999992f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("read-out time ") + c.readoutTime);
        auto chain = makeChain({{"CCD/ReadoutTime", c.readoutTime}});
        ProbeDetector& detector = *chain->detector;
        // Bias, smearing and sub-pixel maps get values from 0 to 1. The pixel map is then replaced
        // below by whole numbers.
        presetMaps(detector, 0.0f, 1.0f, 21);
        // Whole values up to 1000 over 10 rows keep each column sum exact in float, so the
        // expected increments are exact too.
        detector.setSubfield(randomWholeMap(10, 10, 0, 1000, 22));
        const arma::Mat<float> subPixels = detector.subPixels();
        const arma::Mat<float> pixels = detector.pixels();
        const arma::Mat<float> bias = detector.bias();
        const arma::Mat<float> smearing = detector.smearing();

        detector.applyOpenShutterSmearing(static_cast<float>(c.exposureTime));

        arma::Mat<float> expectedPixels = pixels;
        arma::Mat<float> expectedSmearing = smearing;
        for (arma::uword column = 0; column < 10; ++column) {
            // Column sum divided by 10 is the mean, then times the float ratio: a mean of 500 at
            // ratio 0.05 adds 25.
            const float increment = (arma::accu(pixels.col(column)) / 10.0f) * c.ratio;
            expectedPixels.col(column) += increment;
            expectedSmearing.col(column) += increment;
        }
        EXPECT_TRUE(identical(expectedPixels, detector.pixels()));
        EXPECT_TRUE(identical(expectedSmearing, detector.smearing()));
        // The bias map receives no smearing.
        EXPECT_TRUE(identical(bias, detector.bias()));
        EXPECT_TRUE(identical(subPixels, detector.subPixels()));
    }
}

// An exposure time of 0 cannot give a ratio. Smearing is skipped with exactly one warning, and the
// pixel and smearing maps are unchanged.
TEST_F(DetectorBehaviour, OpenShutterSmearingWithoutExposureTimeIsNotApplied) {
    auto chain = makeChain();
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 100.0f, 31);
    const arma::Mat<float> pixels = detector.pixels();
    const arma::Mat<float> smearing = detector.smearing();
    // So that countWarnings sees only this call's warning.
    clearCapturedLog();
    detector.applyOpenShutterSmearing(0.0f);
    EXPECT_EQ(
        1, countWarnings("Detector: open shutter smearing needs a positive exposure time (0.000000 "
                         "s); not applied."));
    EXPECT_TRUE(identical(pixels, detector.pixels()));
    EXPECT_TRUE(identical(smearing, detector.smearing()));
}

// 1e308 / 5 and 4 / 1e-44 are finite in double but above the largest float. The refusal names both
// times and leaves the pixel and smearing maps unchanged.
TEST_F(DetectorBehaviour, OpenShutterSmearingOfARatioBeyondSinglePrecisionIsRefused) {
    // Ratios that are finite in double precision, but not once rounded to single: the smear
    // would add infinite light (NaN in a column without light).
    const struct {
        const char* readoutTime;  // [s]
        float exposureTime;       // [s]
        const char* message;
    } cases[] = {
        {"1e308", 5.0f,
         "Detector: cannot apply open-shutter smearing to an exposure time of 5 s with a read-out "
         "time (\"CCD/ReadoutTime\") of 1e+308 s: their ratio, inf in single precision, must be "
         "finite."},
        {"4", 1e-44f,
         "Detector: cannot apply open-shutter smearing to an exposure time of 1e-44 s with a "
         "read-out time (\"CCD/ReadoutTime\") of 4 s: their ratio, inf in single precision, must "
         "be finite."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("read-out time ") + c.readoutTime);
        auto chain = makeChain({{"CCD/ReadoutTime", c.readoutTime}});
        ProbeDetector& detector = *chain->detector;
        presetMaps(detector, 0.0f, 100.0f, 32);
        const arma::Mat<float> pixels = detector.pixels();
        const arma::Mat<float> smearing = detector.smearing();
        EXPECT_EQ(c.message, refusalOf([&] { detector.applyOpenShutterSmearing(c.exposureTime); }));
        EXPECT_TRUE(identical(pixels, detector.pixels()));
        EXPECT_TRUE(identical(smearing, detector.smearing()));
    }
}

// 100 x 100 pixels give enough samples: the mean band is 5 x 12 / 100 = 0.6 for the pixel map. The
// distribution must have mean 0 and spread 12, and its draws must show them.
TEST_F(DetectorBehaviour, ReadoutNoiseHasTheConfiguredSpread) {
    // The behaviour configuration's "CCD/ReadoutNoise"; the distribution's stddev is compared with
    // it exactly.
    constexpr double kSigma = 12.0;
    auto chain = makeChain({{"SubField/NumRows", "100"}, {"SubField/NumColumns", "100"}});
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 1000.0f, 41);
    const arma::Mat<float> subPixels = detector.subPixels();
    const std::vector<arma::Mat<float>> before = {detector.pixels(), detector.bias(),
                                                  detector.smearing()};
    detector.addReadoutNoise();

    // The distribution's own parameters, compared exactly.
    EXPECT_EQ(0.0, detector.readoutNoise().mean());
    EXPECT_EQ(kSigma, detector.readoutNoise().stddev());
    EXPECT_TRUE(identical(subPixels, detector.subPixels()));
    const std::vector<const arma::Mat<float>*> after = {&detector.pixels(), &detector.bias(),
                                                        &detector.smearing()};
    for (std::size_t k = 0; k < after.size(); ++k) {
        SCOPED_TRACE("map " + std::to_string(k) + " (pixel, bias, smearing)");
        // The difference is the noise itself, since the step only adds noise.
        const arma::Mat<float> difference = *after[k] - before[k];
        const arma::vec residual = arma::conv_to<arma::vec>::from(arma::vectorise(difference));
        const double n = static_cast<double>(residual.n_elem);
        const double variance = kSigma * kSigma;
        // The mean of n draws has spread sigma / sqrt(n); the band is 5 of those.
        EXPECT_NEAR(0.0, arma::mean(residual), kKSigma * kSigma / std::sqrt(n));
        // The mean square of n normal draws has spread sigma^2 sqrt(2 / n). For the 200 bias
        // values that is about 144 x 0.1, giving a band of about 72.
        EXPECT_NEAR(variance, arma::mean(arma::square(residual)),
                    kKSigma * variance * std::sqrt(2.0 / n));
    }
}

// With a spread of 0 the noise adds nothing, and each map must match its preset exactly.
TEST_F(DetectorBehaviour, ReadoutNoiseOfZeroLeavesTheMaps) {
    auto chain = makeChain({{"CCD/ReadoutNoise", "0.0"}});
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 1000.0f, 45);
    const std::vector<arma::Mat<float>> before = {detector.pixels(), detector.bias(),
                                                  detector.smearing()};
    detector.addReadoutNoise();
    EXPECT_TRUE(identical(before[0], detector.pixels()));
    EXPECT_TRUE(identical(before[1], detector.bias()));
    EXPECT_TRUE(identical(before[2], detector.smearing()));
}

// Replays the noise with the same seed and a fresh std::normal_distribution per call. It draws for
// pixels, bias and smearing in that order, row by row. The detector must match both calls, which
// it does only if it keeps no spare deviate from one call for the next.
TEST_F(DetectorBehaviour, ReadoutNoiseOfEachCallHoldsNoDeviateBackForTheNext) {
    // The normal distribution draws its deviates in pairs: 4 x 3 pixels, 2 bias and 3 smearing
    // rows take an odd 27, and the second of the last pair must not reach the next call.
    auto chain = makeChain({{"SubField/NumRows", "4"}, {"SubField/NumColumns", "3"}});
    ProbeDetector& detector = *chain->detector;
    const double sigma = chain->configuration.getDouble("CCD/ReadoutNoise");
    // Created once, outside the loop, so the second call continues the engine where the first left
    // it, as the detector's engine does.
    std::mt19937 engine(
        static_cast<std::uint32_t>(chain->configuration.getLong("RandomSeeds/ReadOutNoiseSeed")));
    for (unsigned int call = 0; call < 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        presetMaps(detector, 0.0f, 1000.0f, 47 + call);
        std::vector<arma::Mat<float>> expected = {detector.pixels(), detector.bias(),
                                                  detector.smearing()};
        // Fresh for each call, so no cached second deviate carries over from the previous call.
        std::normal_distribution<double> noise(0.0, sigma);
        for (arma::Mat<float>& map : expected) {
            for (arma::uword row = 0; row < map.n_rows; ++row) {
                for (arma::uword column = 0; column < map.n_cols; ++column) {
                    // Added in double, then rounded to float once.
                    map(row, column) =
                        static_cast<float>(static_cast<double>(map(row, column)) + noise(engine));
                }
            }
        }
        // The detector's first call uses the seed's opening draws, as the replay does.
        detector.addReadoutNoise();
        EXPECT_TRUE(identical(expected[0], detector.pixels()));
        EXPECT_TRUE(identical(expected[1], detector.bias()));
        EXPECT_TRUE(identical(expected[2], detector.smearing()));
    }
}

// Fills the pixel map with 100 photons except a zero first column. Photon noise must keep zeros at
// zero, give whole numbers, have mean and variance 100 over the 9900 lit pixels, and leave bias
// alone.
TEST_F(DetectorBehaviour, PhotonNoiseIsPoissonAndLeavesEmptyPixels) {
    constexpr double kMean = 100.0;
    auto chain = makeChain({{"SubField/NumRows", "100"}, {"SubField/NumColumns", "100"}});
    ProbeDetector& detector = *chain->detector;
    // Bias, smearing and sub-pixels get values from 0 to 1 so they can be checked unchanged.
    presetMaps(detector, 0.0f, 1.0f, 51);
    arma::Mat<float> subfield(100, 100);
    subfield.fill(static_cast<float>(kMean));
    subfield.col(0).zeros();
    detector.setSubfield(subfield);
    const arma::Mat<float> bias = detector.bias();
    detector.addPhotonNoise();

    const arma::Mat<float>& noisy = detector.pixels();
    // Poisson draws of mean 0 are 0.
    EXPECT_TRUE(arma::all(noisy.col(0) == 0.0f));
    EXPECT_TRUE(arma::all(arma::vectorise(noisy) == arma::floor(arma::vectorise(noisy))));
    const arma::Mat<float> lit = noisy.cols(1, 99);
    const arma::vec counts = arma::conv_to<arma::vec>::from(arma::vectorise(lit));
    const double n = static_cast<double>(counts.n_elem);
    // The sample mean has spread sqrt(100 / 9900), about 0.1, so the band is about 0.5.
    EXPECT_NEAR(kMean, arma::mean(counts), kKSigma * std::sqrt(kMean / n));
    // The band is 5 x sqrt((100 + 2 x 100^2) / 9900), about 7.1.
    EXPECT_NEAR(kMean, arma::var(counts), kKSigma * std::sqrt((kMean + 2 * kMean * kMean) / n));
    EXPECT_TRUE(identical(bias, detector.bias()));
}

// A read-out with the effect switches off, as they are in the behaviour configuration. Pixels are
// multiplied by float(0.87), then every map becomes floor(v / 3 + 1000). Each applied or skipped
// step must log its line exactly once.
TEST_F(DetectorBehaviour, ReadOutWithEverySwitchOffOnlyScalesOffsetsAndFloors) {
    auto chain = makeChain(
        {{"CCD/QuantumEfficiency", "0.87"}, {"CCD/Gain", "3"}, {"CCD/ElectronicOffset", "1000"}});
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 5000.0f, 61);
    const arma::Mat<float> subPixels = detector.subPixels();
    arma::Mat<float> pixels = detector.pixels();
    arma::Mat<float> bias = detector.bias();
    arma::Mat<float> smearing = detector.smearing();

    clearCapturedLog();
    // The 20 s exposure time is not used, since open-shutter smearing is off.
    detector.readOut(20.0f);

    const float efficiency = static_cast<float>(0.87);
    pixels.transform([=](float v) { return v * efficiency; });
    for (arma::Mat<float>* map : {&pixels, &bias, &smearing}) {
        // Gain, offset and the floor apply to all three maps. With digital saturation off there is
        // no clamp.
        map->transform([](float v) { return std::floor(v / 3.0f + 1000.0f); });
    }
    EXPECT_TRUE(identical(pixels, detector.pixels()));
    EXPECT_TRUE(identical(bias, detector.bias()));
    EXPECT_TRUE(identical(smearing, detector.smearing()));
    EXPECT_TRUE(identical(subPixels, detector.subPixels()));
    for (const char* message :
         {"Detector: no photon noise added.", "Detector: no full well saturation applied.",
          "Detector: no charge transfer inefficiency applied.",
          "Detector: no open shutter smearing applied.", "Detector: no readout noise added.",
          "Detector: no digital saturation applied.",
          "Detector: applying quantum efficiency to pixelMap "
          "(quantumEfficiency=0.870000).",
          "Detector: applying gain to pixelMap, biasMap and smearingMap "
          "(gain=3.000000)",
          "Detector: adding a bias to pixelMap, biasMap and smearingMap "
          "(electronicOffset=1000)"}) {
        // Each line must appear exactly once at DEBUG level, whether it reports an applied step or
        // a skipped one.
        EXPECT_EQ(1, countLogged("DEBUG  ", message)) << message;
    }
}

}  // namespace detector_behaviour_test
