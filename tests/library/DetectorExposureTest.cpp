// Behaviour of the detector's whole exposures from a catalogue written by the test: where the
// stars land and how they are recorded, the end time, the order of the steps through the virtual
// table, the order in which the configuration is read, reproducibility, the PSF's preparation and
// the refusal of exposures whose light is not finite, which leave no records.
#include "ChildProcess.h"
#include "ConfigurationParameters.h"
#include "Detector.h"
#include "DetectorBehaviourFixture.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "LogCapture.h"
#include "RefusalSupport.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

namespace detector_exposure_test {

using namespace detector_behaviour;

// Test subclass that replaces every step of an exposure by a call of the detector's own, after
// noting its name: the steps must be reached through the virtual table, in their order.
class StepRecorder : public Detector {
public:
    using Detector::Detector;

    // Step names in the order the overrides were entered, one entry per call; a star addition can
    // appear many times in a row, since the names are noted per call.
    std::vector<std::string> steps;

    std::tuple<bool, double, double> addFlux(double xFPmm, double yFPmm, double flux) override {
        // The star overload hands back the detector's tuple unchanged, because note returns
        // whatever its call returns.
        return note("addFlux(star)", [&] { return Detector::addFlux(xFPmm, yFPmm, flux); });
    }
    void addFlux(double fluxPerPixel) override {
        note("addFlux(background)", [&] { Detector::addFlux(fluxPerPixel); });
    }
    // Only counted, not noted as a step, so the recorded step list stays independent of how often
    // stars are tested against the map.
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
    // std::to_string prints a float with six decimals, so an exposure time of 5 becomes
    // "readOut(5.000000)", the form the expected step lists use.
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
    // Named with its exposure time like readOut, so the expected lists also check that the
    // smearing step receives the exposure time passed to takeExposure.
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

    // Mutable because isInSubPixelMap is a const override and still has to count its calls.
    mutable int subPixelTests = 0;

private:
    // The return type follows the call, so one helper serves both the void steps and the
    // tuple-returning star addition.
    template <typename Call>
    auto note(const std::string& name, Call call) -> decltype(call()) {
        // The name is pushed before the detector's step runs, so the list shows the order in which
        // steps are entered, nested calls included.
        steps.push_back(name);
        return call();
    }
};

TEST_F(DetectorBehaviour, ExposurePutsStarsOnTheirSubPixelsAndRecordsThem) {
    // Sub-pixels of the 40 x 40 map; star 1 lies outside the map but within the search cone,
    // star 3 far away. The sky background is 10 photons / pixel / s, the exposure 5 s.
    const std::vector<TestStar> stars = {
        {5, 7, 10.0}, {-3, 20, 9.0}, {22, 30, 11.0}, {0, 0, -5.0}, {39, 39, 12.0}};
    // Star 1 has a negative sub-row and star 3 is far off, so only these catalogue indices should
    // reach the map, in catalogue order.
    const std::vector<unsigned int> landedIds = {0, 2, 4};
    // 10 photons per pixel per second over 5 s is 50 photons per pixel, spread over the 4 x 4 = 16
    // sub-pixels of a pixel: 3.125 per sub-pixel.
    constexpr float kBackgroundPerSubPixel = 10.0f * 5.0f / 16.0f;
    constexpr double kPositionTolerance = 1e-9;

    const std::string catalogue = writeStarCatalogue(stars);
    auto chain = makeChain({{"ObservingParameters/StarCatalogFile", catalogue}});
    // Taken right after makeChain, which the test relies on to have registered the chain's output
    // file last, after the catalogue.
    const std::string outputFile = scratchFiles.back();
    std::vector<std::pair<double, double>> planarPositions;
    // Planar positions come from the pixel coordinates, a quarter of the sub-pixel ones; star 0 at
    // sub-pixel (5, 7) is pixel (1.25, 1.75).
    for (unsigned int id : landedIds) {
        planarPositions.push_back(chain->detector->pixelToPlanarFocalPlaneCoordinates(
            stars[id].subRow / 4.0, stars[id].subColumn / 4.0));
    }

    // The returned end time is start + exposure + read-out, which here implies a 4 s read-out: 0 +
    // 5 + 4 = 9, then 9 + 5 + 4 = 18.
    EXPECT_DOUBLE_EQ(9.0, chain->detector->takeExposure(0.0, 5.0));
    EXPECT_DOUBLE_EQ(18.0, chain->detector->takeExposure(9.0, 5.0));
    // Destroying the chain releases the output file before it is opened again for reading.
    chain.reset();

    HDF5File output;
    output.open(outputFile, true);
    std::vector<unsigned int> ids;
    std::vector<double> rows, columns, fluxes, xs, ys;
    // Only the first exposure's star records are read; the second exposure's maps are compared
    // against the same fluxes below.
    output.readArray("/StarPositions/Exposure000000", "starID", ids);
    output.readArray("/StarPositions/Exposure000000", "rowPix", rows);
    output.readArray("/StarPositions/Exposure000000", "colPix", columns);
    output.readArray("/StarPositions/Exposure000000", "flux", fluxes);
    output.readArray("/StarPositions/Exposure000000", "xFPmm", xs);
    output.readArray("/StarPositions/Exposure000000", "yFPmm", ys);
    ASSERT_EQ(landedIds, ids);
    ASSERT_EQ(ids.size(), fluxes.size());

    // Expected maps start from the background alone; each landed star then adds its whole recorded
    // flux to a single sub-pixel and to the pixel containing it.
    arma::Mat<float> expectedSubPixels(40, 40);
    expectedSubPixels.fill(kBackgroundPerSubPixel);
    // The 40 x 40 sub-pixel map rebins to 10 x 10 pixels, each holding the 50 background photons.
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
        // The recorded flux must be a whole number of photons.
        EXPECT_EQ(fluxes[k], std::floor(fluxes[k]));
        // Truncation gives the sub-pixel index, and integer division by 4 gives the pixel; star 0
        // at (5, 7) lands in pixel (1, 1).
        const auto row = static_cast<arma::uword>(star.subRow);
        const auto column = static_cast<arma::uword>(star.subColumn);
        expectedSubPixels(row, column) = static_cast<float>(kBackgroundPerSubPixel + fluxes[k]);
        expectedImage(row / 4, column / 4) = static_cast<float>(50.0 + fluxes[k]);
    }

    arma::Mat<float> map;
    // Both exposures must produce the same maps, so the star fluxes and background of the second
    // do not add to those of the first.
    for (const char* number : {"000000", "000001"}) {
        SCOPED_TRACE(std::string("exposure ") + number);
        output.readArray("/SubPixelImages", std::string("subPixelImage") + number, map);
        EXPECT_TRUE(identical(expectedSubPixels, map));
        output.readArray("/Images", std::string("image") + number, map);
        EXPECT_TRUE(identical(expectedImage, map));  // the second exposure does not accumulate
        output.readArray("/BiasMaps", std::string("biasMap") + number, map);
        // Only the shapes of the bias and smearing maps are checked: 2 and 3 rows, each as wide as
        // the 10-pixel image.
        EXPECT_EQ(2u, map.n_rows);
        EXPECT_EQ(10u, map.n_cols);
        output.readArray("/SmearingMaps", std::string("smearingMap") + number, map);
        EXPECT_EQ(3u, map.n_rows);
        EXPECT_EQ(10u, map.n_cols);
    }
    // Two exposures write exactly two numbered images.
    EXPECT_FALSE(output.hasDataset("/Images", "image000002"));
    output.close();
}

TEST_F(DetectorBehaviour, TakeExposureReturnsTheEndOfTheReadOut) {
    auto chain = makeChain();
    // 10 + 20 + 4 s read-out = 34; the next exposure starts at that end, giving 34 + 20 + 4 = 58.
    EXPECT_DOUBLE_EQ(34.0, chain->detector->takeExposure(10.0, 20.0));
    EXPECT_DOUBLE_EQ(58.0, chain->detector->takeExposure(34.0, 20.0));
    // (exposure + read-out) + start, in this order: 0.1 + 0.2 + 0.3 is 0.6000000000000001.
    auto fractional = makeChain({{"CCD/ReadoutTime", "0.3"}});
    // EXPECT_EQ rather than EXPECT_DOUBLE_EQ: the two orders of summation differ by one unit in
    // the last place, which the four-ulp tolerance of EXPECT_DOUBLE_EQ would accept.
    EXPECT_EQ(0.6, fractional->detector->takeExposure(0.1, 0.2));
}

// The detector's own log lines ("LEVEL   Detector: ..."), in their order.
std::vector<std::string> detectorLogLines() {
    std::vector<std::string> lines;
    for (const std::string& line : capturedLines()) {
        // A level padded to eight characters is followed by the 10 characters of "Detector: " at
        // offset 8, and at least one more character must follow; for example "DEBUG   Detector:
        // applying gain" passes.
        if (line.size() > 18 && line.compare(8, 10, "Detector: ") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(DetectorBehaviour, ExposureRunsEveryStepThroughTheVirtualTable) {
    struct Case {
        const char* name;
        bool switchesOn;
        std::vector<std::string> steps;
        std::vector<std::string> log;
    };
    // Two cases set all nine effect switches together; with them off, steps such as
    // convolveWithPsf, rebin, applyQuantumEfficiency, applyGain and addElectronicOffset are still
    // called, and the remaining switches drop their steps from the list.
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
    // One star is enough to make the star addition and its sub-pixel test happen.
    const std::string catalogue = writeStarCatalogue({{5, 7, 10.0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationOverrides overrides = {{"ObservingParameters/StarCatalogFile", catalogue}};
        // WriteSubPixelImagesToHDF5 is not among the switches, so both cases keep the fixture's
        // choice, which writes the sub-pixel map in both expected logs.
        for (const char* key :
             {"CCD/IncludeFlatfield", "CCD/IncludePhotonNoise", "CCD/IncludeReadoutNoise",
              "CCD/IncludeCTIeffects", "CCD/IncludeOpenShutterSmearing", "CCD/IncludeVignetting",
              "CCD/IncludeConvolution", "CCD/IncludeFullWellSaturation",
              "CCD/IncludeDigitalSaturation"}) {
            overrides.push_back({key, c.switchesOn ? "yes" : "no"});
        }
        // The chain is built without using its own detector; the recorder is constructed from the
        // chain's configuration, file and camera instead.
        auto chain = makeChain(overrides, false);
        StepRecorder detector(chain->configuration, chain->file, chain->camera);
        // The log is cleared after construction, so only this exposure's detector lines are
        // compared.
        clearCapturedLog();
        detector.takeExposure(0.0, 5.0);

        // One sub-pixel test per star added, whatever the number of time steps.
        std::vector<std::string> steps;
        int starSteps = 0;
        // A run of consecutive star additions collapses into one entry, so the expected list does
        // not depend on the number of stars or time steps, while starSteps counts every call.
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
        EXPECT_EQ(starSteps, detector.subPixelTests);
        EXPECT_EQ(c.steps, steps);
        EXPECT_EQ(c.log, detectorLogLines());
    }
}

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
    // The complete configuration supplies the value of each key copied into the partial one.
    auto chain = makeChain({}, false);
    ConfigurationParameters& complete = chain->configuration;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE("missing " + keys[k]);
        // Every section exists, so the message names the missing key itself.
        ConfigurationParameters partial;
        for (const char* section : {"CCD", "SubField", "RandomSeeds"}) {
            // The placeholder value "0" under an unused name only makes each section present.
            partial.setParameter(std::string(section) + "/Unused", "0");
        }
        // For key k only keys 0 to k-1 are copied; for k = 3 these are OriginOffsetX,
        // OriginOffsetY and Orientation, so NumRows must be the first missed.
        for (std::size_t j = 0; j < k; ++j) {
            partial.setParameter(keys[j], complete.getString(keys[j]));
        }
        // "CCD/NumRows" splits into section "CCD" and name "NumRows", giving the expected text
        // sub-field "NumRows" of field "CCD".
        const std::string section = keys[k].substr(0, keys[k].find('/'));
        const std::string name = keys[k].substr(keys[k].find('/') + 1);
        try {
            // Construction must fail; any exception other than IllegalArgumentException escapes
            // and fails the test.
            ProbeDetector detector(partial, chain->file, chain->camera);
            ADD_FAILURE() << "constructed without " << keys[k];
        } catch (const IllegalArgumentException& exception) {
            EXPECT_NE(std::string::npos,
                      std::string(exception.what())
                          .find("sub-field \"" + name + "\" of field \"" + section + "\""))
                << exception.what();
        }
    }
    // The refused constructions created nothing in the file.
    EXPECT_NO_THROW(ProbeDetector detector(complete, chain->file, chain->camera));
}

TEST_F(DetectorBehaviour, DetectorsFromTheSameConfigurationWriteIdenticalImages) {
    // Every effect is on, with a full well, gain and offset chosen so that saturation, gain and
    // bias visibly change the maps.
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
    // The reseeded configuration differs from withStars only in the two noise seeds, appended
    // after all its other overrides.
    ConfigurationOverrides otherSeeds = withStars;
    otherSeeds.push_back({"RandomSeeds/PhotonNoiseSeed", "77"});
    otherSeeds.push_back({"RandomSeeds/ReadOutNoiseSeed", "78"});

    // Each call builds a fresh chain and returns copies of its pixel, bias and smearing maps, so
    // no state carries over between the three runs.
    auto expose = [this](const ConfigurationOverrides& overrides) {
        auto chain = makeChain(overrides);
        chain->detector->takeExposure(0.0, 5.0);
        EXPECT_TRUE(chain->detector->psfIsSet());
        return std::vector<arma::Mat<float>>{chain->detector->pixels(), chain->detector->bias(),
                                             chain->detector->smearing()};
    };
    const auto first = expose(withStars);
    const auto second = expose(withStars);
    const auto reseeded = expose(otherSeeds);
    for (std::size_t k = 0; k < first.size(); ++k) {
        SCOPED_TRACE("map " + std::to_string(k) + " (pixel, bias, smearing)");
        // The same configuration must give identical maps, while changing the noise seeds must
        // change every one of the three maps.
        EXPECT_TRUE(identical(first[k], second[k]));
        EXPECT_FALSE(identical(first[k], reseeded[k]));
        // After gain, offset and digital saturation every value must be whole and no larger than
        // 65535.
        EXPECT_TRUE(arma::all(arma::vectorise(first[k]) == arma::floor(arma::vectorise(first[k]))));
        EXPECT_LE(first[k].max(), 65535.0f);
    }
}

TEST_F(DetectorBehaviour, ConvolutionPreparesThePsfOnFirstUse) {
    constexpr double kFluxTolerance = 1e-4;      // relative; the 20 x 20 PSF lies inside the map
    constexpr double kCentroidTolerance = 0.05;  // sub-pixels
    // Zero sky background leaves only the star's light on the map, so sums and centroids measure
    // the star alone.
    const ConfigurationOverrides base = {
        {"ObservingParameters/SkyBackground", "0.0"},
        {"ObservingParameters/StarCatalogFile", writeStarCatalogue({{20, 20, 10.0}})}};
    ConfigurationOverrides convolved = base;
    convolved.push_back({"CCD/IncludeConvolution", "yes"});

    auto sharp = makeChain(base);
    sharp->detector->takeExposure(0.0, 5.0);
    auto blurred = makeChain(convolved);
    // The PSF is prepared by the first exposure, not by construction.
    EXPECT_FALSE(blurred->detector->psfIsSet());
    blurred->detector->takeExposure(0.0, 5.0);
    EXPECT_TRUE(blurred->detector->psfIsSet());

    const arma::Mat<double> before =
        arma::conv_to<arma::Mat<double>>::from(sharp->detector->subPixels());
    const arma::Mat<double> after =
        arma::conv_to<arma::Mat<double>>::from(blurred->detector->subPixels());
    const double flux = arma::accu(before);
    ASSERT_GT(flux, 0.0);
    // Convolution must conserve the star's total light within a relative 1e-4.
    EXPECT_NEAR(flux, arma::accu(after), kFluxTolerance * flux);
    // The peak falling below half the flux shows that the light was spread out.
    EXPECT_LT(after.max(), 0.5 * flux);
    const arma::vec index = arma::regspace(0, 39);
    // sum(after, 1) gives the row totals; weighting them by row index and dividing by the total
    // light gives the row centroid, which must stay at the star's sub-row 20.
    EXPECT_NEAR(20.0, arma::accu(arma::sum(after, 1) % index) / arma::accu(after),
                kCentroidTolerance);
    // sum(after, 0) gives the column totals as a row vector, transposed to match the index vector
    // for the column centroid.
    EXPECT_NEAR(20.0, arma::accu(arma::sum(after, 0).t() % index) / arma::accu(after),
                kCentroidTolerance);
}

TEST_F(DetectorBehaviour, PsfLargerThanTheSubPixelMapIsRejected) {
    // 12 pixels of 4 sub-pixels: a 48 x 48 kernel for a 40 x 40 map.
    auto chain =
        makeChain({{"CCD/IncludeConvolution", "yes"}, {"PSF/Gaussian/NumberOfPixels", "12"}});
    // A kernel larger than the map must be refused at the first exposure, when the PSF is
    // prepared.
    EXPECT_THROW(chain->detector->takeExposure(0.0, 5.0), IllegalArgumentException);
    // The refused preparation must not leave the PSF marked as set.
    EXPECT_FALSE(chain->detector->psfIsSet());
}

// What an exposure refused after the camera's part leaves behind in the output file, once the
// chain is gone: the camera's records of every exposure taken, the detector's images.
struct Recorded {
    // Start times of the exposures recorded under /StarPositions/Time.
    std::vector<double> starTimes;
    std::vector<double> fluxes;  // of the stars of the first exposure group
    // Sky backgrounds recorded under /Background, as read from its skyBackground dataset.
    std::vector<double> backgrounds;
    // Whether the first exposure's image dataset exists.
    bool image = false;
};

// Opens the file on its own after the chain has gone and gathers the camera's records and the
// presence of the first image.
Recorded recordedIn(const std::string& outputFile) {
    HDF5File output;
    output.open(outputFile, true);
    Recorded recorded;
    // Star records are read only when the Time dataset exists; otherwise starTimes and fluxes stay
    // empty.
    if (output.hasDataset("/StarPositions", "Time")) {
        output.readArray("/StarPositions", "Time", recorded.starTimes);
        output.readArray("/StarPositions/Exposure000000", "flux", recorded.fluxes);
    }
    output.readArray("/Background", "skyBackground", recorded.backgrounds);
    recorded.image = output.hasDataset("/Images", "image000000");
    return recorded;
}

TEST_F(DetectorBehaviour, LightThatIsNotFiniteIsRefusedBeforeAnythingOfTheExposureIsRecorded) {
    // Finite configuration values and magnitudes whose products are not finite. Star 0 (V 8)
    // lands in pixel (5, 5) and is recorded first; star 1, of the case's magnitude, lands in
    // pixel (1, 7). The refusal names the quantity; neither the camera's records nor the
    // detector's datasets keep anything of the exposure.
    auto star = [](const std::string& id, const std::string& vmag, const std::string& rate) {
        return "Camera: star " + id + " of V magnitude " + vmag +
               " brings inf photons in a time step of 2 s: its flux must be finite (a star of V "
               "magnitude 0 brings " +
               rate +
               " photons per second, \"ObservingParameters/Fluxm0\" times "
               "\"Camera/ThroughputBandwidth\", \"Telescope/TransmissionEfficiency\" and "
               "\"Telescope/LightCollectingArea\").";
    };
    // Each case names the offending quantity, the magnitude of star 1, the overrides that make the
    // light overflow, and the exact refusal expected.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        {
            // This chain only converts sub-pixels to sky positions; its scope ends before the
            // case's own chain is made.
            auto geometry = makeChain();
            // Star 0 at sub-pixel (22, 22) lies in pixel (5, 5), and star 1 at (6, 30) in pixel
            // (1, 7), the pixel named by the star-overflow case.
            for (const auto& [subRow, subColumn, vmag] :
                 {std::tuple<double, double, double>{22, 22, 8.0}, {6, 30, c.vmag}}) {
                const auto position = skyPositionOfSubPixel(*geometry, subRow, subColumn);
                char line[128];
                // Each catalogue line holds the two sky coordinates with 15 decimals and the
                // magnitude in %g form, so -1000 is written as "-1000".
                std::snprintf(line, sizeof line, "%.15f %.15f %g", position.first, position.second,
                              vmag);
                lines.push_back(line);
            }
        }
        ConfigurationOverrides overrides = {
            {"ObservingParameters/StarCatalogFile", writeCatalogue(c.name, lines)}};
        // The case's overrides come after the catalogue in the list.
        overrides.insert(overrides.end(), c.overrides.begin(), c.overrides.end());
        auto chain = makeChain(overrides);
        const std::string outputFile = scratchFiles.back();
        // refusalOf runs the exposure and returns the refusal's message, compared here in full.
        EXPECT_EQ(c.message, refusalOf([&] { chain->detector->takeExposure(0.0, 5.0); }));
        // Releasing the chain closes the file before it is read again.
        chain.reset();

        const Recorded recorded = recordedIn(outputFile);
        // Neither a star time, a background nor the first image may survive the refused exposure.
        EXPECT_TRUE(recorded.starTimes.empty());
        EXPECT_TRUE(recorded.backgrounds.empty());
        EXPECT_FALSE(recorded.image);
    }
}

// Refuses every read-out once told to, after the camera's part of the exposure.
class RefusingDetector : public Detector {
public:
    using Detector::Detector;

    // While set, every read-out is refused in applyGain, which comes after the read-out and the
    // camera's part of the exposure.
    bool refuse = false;

    void applyGain() override {
        if (refuse) {
            throw IllegalArgumentException("RefusingDetector: refused");
        }
        Detector::applyGain();
    }
};

TEST_F(DetectorBehaviour, ExposureRefusedAfterTheCameraLeavesOnlyTheRecordsOfTheOthers) {
    // One time step per exposure (no drift), so that exposures may start at the same time and
    // share one record. The refused exposure at 100 s between two taken ones must leave the
    // records of a chain that never saw it.
    const std::string catalogue = writeStarCatalogue({{22, 22, 8.0}});
    // Runs the same exposures with and without the refused one in between, so the two files can be
    // compared.
    auto recordsOf = [&](bool withRefusal) {
        // A drift time scale of 0 gives one time step per exposure, and the detector is built
        // below in place of the chain's own.
        auto chain = makeChain(
            {{"ObservingParameters/StarCatalogFile", catalogue}, {"Telescope/DriftTimeScale", "0"}},
            false);
        const std::string outputFile = scratchFiles.back();
        {
            // The scope ends the detector's life before the chain is released and the file is
            // read.
            RefusingDetector detector(chain->configuration, chain->file, chain->camera);
            detector.takeExposure(100.0, 5.0);
            if (withRefusal) {
                detector.refuse = true;
                // The refused exposure starts at the same 100 s as the one already taken, so any
                // record it left would show up in that exposure's records.
                EXPECT_EQ("RefusingDetector: refused",
                          refusalOf([&] { detector.takeExposure(100.0, 5.0); }));
                detector.refuse = false;
            }
            detector.takeExposure(200.0, 5.0);
        }
        chain.reset();
        return recordedIn(outputFile);
    };
    const Recorded expected = recordsOf(false);
    const Recorded recorded = recordsOf(true);
    // Guards the comparison: without the refusal there must be exactly the times 100 and 200 and
    // the one star's flux.
    ASSERT_EQ(std::vector<double>({100.0, 200.0}), expected.starTimes);
    ASSERT_EQ(1u, expected.fluxes.size());
    // The file with the refused exposure must hold exactly the records of the file without it.
    EXPECT_EQ(expected.starTimes, recorded.starTimes);
    EXPECT_EQ(expected.fluxes, recorded.fluxes);
    EXPECT_EQ(expected.backgrounds, recorded.backgrounds);
}

TEST_F(DetectorBehaviour, MapsThatCannotBeWrittenLeaveTheirNumberToTheNextExposure) {
    // A dataset in the way of the sub-pixel map refuses the exposure's maps after its images were
    // made; none of them is kept, and the next exposure, without sub-pixel maps, takes the number.
    auto chain = makeChain();
    // A 1 x 1 dataset with the name of exposure 0's sub-pixel map makes writing that map fail.
    arma::Mat<float> obstacle(1, 1, arma::fill::zeros);
    chain->file.writeArray("/SubPixelImages", "subPixelImage000000", obstacle);
    EXPECT_THROW(chain->detector->takeExposure(0.0, 5.0), H5GroupException);
    // The exposure's image, already made, must not be kept either.
    EXPECT_FALSE(chain->file.hasDataset("/Images", "image000000"));

    // Reconfiguring without sub-pixel maps removes the obstacle's effect, so the next exposure can
    // write all its maps.
    ConfigurationParameters withoutSubPixelMaps =
        chains.configurationWith({{"CCD/WriteSubPixelImagesToHDF5", "no"}});
    chain->detector->configure(withoutSubPixelMaps);
    chain->detector->takeExposure(10.0, 5.0);
    // The next exposure takes number 000000, and no dataset numbered 000001 appears.
    for (const auto& [group, name] : {std::pair<const char*, const char*>{"/Images", "image"},
                                      {"/SmearingMaps", "smearingMap"},
                                      {"/BiasMaps", "biasMap"}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(chain->file.hasDataset(group, std::string(name) + "000000"));
        EXPECT_FALSE(chain->file.hasDataset(group, std::string(name) + "000001"));
    }
}

// Limits the size of files that this process writes to the size of `fileName` now (writes past it
// fail with EFBIG), for its lifetime. Only the soft limit, which the process may raise again.
class FileSizeLimit {
public:
    // The current limits are saved first so the destructor can restore them.
    explicit FileSizeLimit(const std::string& fileName) {
        getrlimit(RLIMIT_FSIZE, &before);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the
        // process with that signal; the old handler is kept for restoring.
        handlerBefore = signal(SIGXFSZ, SIG_IGN);
        struct stat status;
        // The current file size becomes the limit, so the file may not grow; if stat fails the
        // limit is 0.
        const rlim_t size = stat(fileName.c_str(), &status) == 0 ? status.st_size : 0;
        // Only the soft limit changes; the hard limit keeps its old value.
        const rlimit limit{size, before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the size limit first, then the signal disposition.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, handlerBefore);
    }
    // Not copyable, so the saved limits are restored only once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before{};
    void (*handlerBefore)(int) = SIG_DFL;
};

// "000012".
std::string numbered(int k) {
    // 16 characters are room enough for any int in six-digit form; larger numbers keep all their
    // digits.
    char text[16];
    std::snprintf(text, sizeof text, "%06d", k);
    return text;
}

TEST_F(DetectorBehaviour, MapsThatFailAtTheirWriteOutLeaveBothNumbersAndNoRecords) {
    // The output file may not grow: the exposures go on until one's maps find no more space
    // reserved, after its image and its sub-pixel image have taken their numbers. That exposure
    // is refused whole; the next one, with room again, takes both numbers and the camera's
    // records of it are the only ones of the refused exposure's time.
    const std::string catalogue = writeStarCatalogue({{22, 22, 8.0}});
    const std::string outputFile = scratchFile("maps.hdf5");
    constexpr int kMostExposures = 40;
    // The file-size limit and SIGXFSZ disposition apply to the whole process, so they are changed
    // inside runInChild's function; results come back as lines of the report.
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        auto chain =
            makeChainOnFile(outputFile, {{"ObservingParameters/StarCatalogFile", catalogue},
                                         {"Telescope/DriftTimeScale", "0"}});
        // Declared outside the loop so that after a refusal it still holds the refused exposure's
        // number.
        int exposure = 0;
        {
            // The limit lasts only for the loop; leaving the scope gives room again for the
            // exposure that follows.
            FileSizeLimit limit(outputFile);
            for (; exposure < kMostExposures; ++exposure) {
                try {
                    // Exposures start 10 s apart, at 10 times their index.
                    chain->detector->takeExposure(10.0 * exposure, 5.0);
                } catch (const H5FileException& exception) {
                    report +=
                        "refused " + std::to_string(exposure) + ": " + exception.what() + "\n";
                    break;
                }
            }
        }
        // Retakes the refused exposure's start time once the file may grow again; if no exposure
        // was refused, this takes exposure 40 and the report has a single line.
        chain->detector->takeExposure(10.0 * exposure, 5.0);
        report += "taken " + std::to_string(exposure) + "\n";
    });
    const std::vector<std::string> lines = linesOf(outcome.report);
    ASSERT_EQ(2u, lines.size()) << outcome.report;
    // rfind with position 0 tests that the first line starts with "refused ".
    ASSERT_EQ(0u, lines[0].rfind("refused ", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(std::strerror(EFBIG))) << lines[0];
    // "refused " is 8 characters long; std::stoi reads the number and stops at the colon that
    // follows.
    const int refused = std::stoi(lines[0].substr(8));
    // The first exposure must fit in the file, so that the refused exposure has earlier ones to
    // compare with.
    ASSERT_GT(refused, 0);
    EXPECT_EQ("taken " + std::to_string(refused), lines[1]);

    HDF5File output(outputFile, true);
    for (const auto& [group, name] : {std::pair<const char*, const char*>{"/Images", "image"},
                                      {"/SmearingMaps", "smearingMap"},
                                      {"/BiasMaps", "biasMap"},
                                      {"/SubPixelImages", "subPixelImage"}}) {
        SCOPED_TRACE(name);
        // With refused = 3, numbers 0 to 3 must exist in each group, the retake having taken 3,
        // and number 4 must not.
        for (int k = 0; k <= refused + 1; ++k) {
            EXPECT_EQ(k <= refused, output.hasDataset(group, std::string(name) + numbered(k))) << k;
        }
    }
    output.close();
    const Recorded recorded = recordedIn(outputFile);
    std::vector<double> times;
    // Expected times are 0, 10, ..., 10 times the refused index: the retake's record is the only
    // one at the refused exposure's time.
    for (int k = 0; k <= refused; ++k) {
        times.push_back(10.0 * k);
    }
    EXPECT_EQ(times, recorded.starTimes);
    // One background is recorded per exposure taken, so the refused exposure adds none.
    EXPECT_EQ(times.size(), recorded.backgrounds.size());
}

}  // namespace detector_exposure_test
