// Behaviour of the detector: whole exposures from a catalogue written by the test, the read-out
// effects on hand-made maps, the flat field, the vignetting map and the failure paths.
#include "ConfigurationParameters.h"
#include "Detector.h"
#include "Exceptions.h"
#include "FileUtilities.h"
#include "HDF5File.h"
#include "LogCapture.h"
#include "Logger.h"
#include "SimulationChain.h"
#include "Units.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr char kConfigurationFile[] = "../testData/detectorBehaviour.yaml";
constexpr double kKSigma = 5.0;  // width of the statistical acceptance bands

using Overrides = std::vector<std::pair<std::string, std::string>>;

// Test subclass: reaches the maps and the zero-point row, replaces no operation.
class ProbeDetector : public Detector {
public:
    using Detector::Detector;

    const arma::Mat<float>& subPixels() const { return subPixelMap; }
    const arma::Mat<float>& pixels() const { return pixelMap; }
    const arma::Mat<float>& bias() const { return biasMap; }
    const arma::Mat<float>& smearing() const { return smearingMap; }
    const arma::Mat<float>& flatfield() const { return flatfieldMap; }
    const arma::Mat<float>& vignetting() const { return vignettingMap; }
    const std::normal_distribution<double>& readoutNoise() const {
        return readoutNoiseDistribution;
    }

    void presetSubPixels(const arma::Mat<float>& map) { preset(subPixelMap, map); }
    void presetBias(const arma::Mat<float>& map) { preset(biasMap, map); }
    void presetSmearing(const arma::Mat<float>& map) { preset(smearingMap, map); }
    void setZeroPointRow(unsigned int row) { zeroPointRow = row; }

private:
    static void preset(arma::Mat<float>& target, const arma::Mat<float>& source) {
        ASSERT_EQ(target.n_rows, source.n_rows);
        ASSERT_EQ(target.n_cols, source.n_cols);
        target = source;
    }
};

// Test subclass that replaces every step of an exposure by a call of the detector's own, after
// noting its name: the steps must be reached through the virtual table, in their order.
class StepRecorder : public Detector {
public:
    using Detector::Detector;

    std::vector<std::string> steps;

    std::tuple<bool, double, double> addFlux(double xFPmm, double yFPmm, double flux) override {
        return note("addFlux(star)", [&] { return Detector::addFlux(xFPmm, yFPmm, flux); });
    }
    void addFlux(double fluxPerPixel) override {
        note("addFlux(background)", [&] { Detector::addFlux(fluxPerPixel); });
    }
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

    mutable int subPixelTests = 0;

private:
    template <typename Call>
    auto note(const std::string& name, Call call) -> decltype(call()) {
        steps.push_back(name);
        return call();
    }
};

ConfigurationParameters behaviourConfiguration(const Overrides& overrides) {
    return loadConfiguration(kConfigurationFile, overrides);
}

// One simulation chain on its own configuration (loaded afresh, so chains never share a
// document) and its own output file; the detector is left out where a test builds its own.
struct Chain : OwningChain<ChainUpToCamera<>> {
    Chain(const std::string& outputFile, const Overrides& overrides, bool withDetector)
        : OwningChain(behaviourConfiguration(overrides), outputFile) {
        if (withDetector) {
            detector = std::make_unique<ProbeDetector>(configuration, file, camera);
        }
    }

    // Declared last, so it goes first, before the camera it stands on.
    std::unique_ptr<ProbeDetector> detector;
};

// A star of the test catalogue, placed on the corner of sub-pixel (subRow, subColumn), which
// may lie outside the sub-pixel map.
struct TestStar {
    double subRow;
    double subColumn;
    double vmag;
};

// Uniform random map with its own engine, so the presets do not depend on other tests.
arma::Mat<float> randomMap(arma::uword rows, arma::uword columns, float low, float high,
                           unsigned int seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    arma::Mat<float> map(rows, columns);
    map.imbue([&]() { return uniform(engine); });
    return map;
}

// Random whole numbers in [0, high], exact in single precision and in their sums.
arma::Mat<float> randomWholeMap(arma::uword rows, arma::uword columns, int high,
                                unsigned int seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> uniform(0, high);
    arma::Mat<float> map(rows, columns);
    map.imbue([&]() { return static_cast<float>(uniform(engine)); });
    return map;
}

bool identical(const arma::Mat<float>& a, const arma::Mat<float>& b) {
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
           arma::all(arma::vectorise(a) == arma::vectorise(b));
}

std::string workingDirectory() {
    std::vector<char> buffer(4096);
    return getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string(".");
}

class DetectorBehaviour : public testing::Test {
protected:
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        prefix = "detectorBehaviour_" + name;
        // Every chain needs a readable catalogue; this one holds a single star far from the
        // sub-field.
        defaultCatalogue = writeCatalogue("far", {{"0.0 60.0 8.0"}});
    }

    void TearDown() override {
        for (const std::string& file : scratchFiles) {
            FileUtilities::remove(file);
        }
    }

    std::string scratchFile(const std::string& tag) {
        scratchFiles.push_back(prefix + "_" + tag);
        return scratchFiles.back();
    }

    // Writes catalogue lines to a scratch file; returns its absolute path.
    std::string writeCatalogue(const std::string& tag, const std::vector<std::string>& lines) {
        const std::string name = scratchFile(tag + "_stars.txt");
        std::ofstream out(name);
        for (const std::string& line : lines) {
            out << line << "\n";
        }
        return workingDirectory() + "/" + name;
    }

    // Sky position (degrees) of the corner of a sub-pixel, through the chain's own geometry.
    static std::pair<double, double> skyPositionOfSubPixel(Chain& chain, double subRow,
                                                           double subColumn) {
        const double subPixels = chain.configuration.getInteger("SubField/SubPixels");
        const double zeroPointRow = chain.configuration.getInteger("SubField/ZeroPointRow");
        const double zeroPointColumn = chain.configuration.getInteger("SubField/ZeroPointColumn");
        const auto planar = chain.detector->pixelToPlanarFocalPlaneCoordinates(
            zeroPointRow + subRow / subPixels, zeroPointColumn + subColumn / subPixels);
        const auto angular =
            chain.camera.planarToAngularFocalPlaneCoordinates(planar.first, planar.second);
        const auto sky =
            chain.camera.angularFocalPlaneToSkyCoordinates(angular.first, angular.second);
        return {rad2deg(sky.first), rad2deg(sky.second)};
    }

    // A catalogue of the given stars (line k is star k), placed with a geometry chain built on
    // the same overrides; a star with a negative magnitude stands for one far from the field.
    std::string writeStarCatalogue(const std::vector<TestStar>& stars,
                                   const Overrides& overrides = {}) {
        std::vector<std::string> lines;
        {
            auto geometry = makeChain(overrides);
            for (const TestStar& star : stars) {
                char line[128];
                if (star.vmag < 0.0) {
                    std::snprintf(line, sizeof line, "0.0 60.0 %.3f", -star.vmag);
                } else {
                    const auto position =
                        skyPositionOfSubPixel(*geometry, star.subRow, star.subColumn);
                    std::snprintf(line, sizeof line, "%.15f %.15f %.3f", position.first,
                                  position.second, star.vmag);
                }
                lines.push_back(line);
            }
        }
        return writeCatalogue("field" + std::to_string(scratchFiles.size()), lines);
    }

    std::unique_ptr<Chain> makeChain(Overrides overrides = {}, bool withDetector = true) {
        return makeChainOnFile(scratchFile("out" + std::to_string(scratchFiles.size()) + ".hdf5"),
                               std::move(overrides), withDetector);
    }

    std::unique_ptr<Chain> makeChainOnFile(const std::string& outputFile, Overrides overrides,
                                           bool withDetector = true) {
        overrides.insert(overrides.begin(),
                         {"ObservingParameters/StarCatalogFile", defaultCatalogue});
        return std::make_unique<Chain>(outputFile, overrides, withDetector);
    }

    std::string prefix;
    std::string defaultCatalogue;
    std::vector<std::string> scratchFiles;
};

// ---- Whole exposures ------------------------------------------------------------------------

TEST_F(DetectorBehaviour, ExposurePutsStarsOnTheirSubPixelsAndRecordsThem) {
    // Sub-pixels of the 40 x 40 map; star 1 lies outside the map but within the search cone,
    // star 3 far away. The sky background is 10 photons / pixel / s, the exposure 5 s.
    const std::vector<TestStar> stars = {
        {5, 7, 10.0}, {-3, 20, 9.0}, {22, 30, 11.0}, {0, 0, -5.0}, {39, 39, 12.0}};
    const std::vector<unsigned int> landedIds = {0, 2, 4};
    constexpr float kBackgroundPerSubPixel = 10.0f * 5.0f / 16.0f;
    constexpr double kPositionTolerance = 1e-9;

    const std::string catalogue = writeStarCatalogue(stars);
    auto chain = makeChain({{"ObservingParameters/StarCatalogFile", catalogue}});
    const std::string outputFile = scratchFiles.back();
    std::vector<std::pair<double, double>> planarPositions;
    for (unsigned int id : landedIds) {
        planarPositions.push_back(chain->detector->pixelToPlanarFocalPlaneCoordinates(
            stars[id].subRow / 4.0, stars[id].subColumn / 4.0));
    }

    EXPECT_DOUBLE_EQ(9.0, chain->detector->takeExposure(0.0, 5.0));
    EXPECT_DOUBLE_EQ(18.0, chain->detector->takeExposure(9.0, 5.0));
    chain.reset();

    HDF5File output;
    output.open(outputFile, true);
    std::vector<unsigned int> ids;
    std::vector<double> rows, columns, fluxes, xs, ys;
    output.readArray("/StarPositions/Exposure000000", "starID", ids);
    output.readArray("/StarPositions/Exposure000000", "rowPix", rows);
    output.readArray("/StarPositions/Exposure000000", "colPix", columns);
    output.readArray("/StarPositions/Exposure000000", "flux", fluxes);
    output.readArray("/StarPositions/Exposure000000", "xFPmm", xs);
    output.readArray("/StarPositions/Exposure000000", "yFPmm", ys);
    ASSERT_EQ(landedIds, ids);
    ASSERT_EQ(ids.size(), fluxes.size());

    arma::Mat<float> expectedSubPixels(40, 40);
    expectedSubPixels.fill(kBackgroundPerSubPixel);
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
        EXPECT_EQ(fluxes[k], std::floor(fluxes[k]));
        const auto row = static_cast<arma::uword>(star.subRow);
        const auto column = static_cast<arma::uword>(star.subColumn);
        expectedSubPixels(row, column) = static_cast<float>(kBackgroundPerSubPixel + fluxes[k]);
        expectedImage(row / 4, column / 4) = static_cast<float>(50.0 + fluxes[k]);
    }

    arma::Mat<float> map;
    for (const char* number : {"000000", "000001"}) {
        SCOPED_TRACE(std::string("exposure ") + number);
        output.readArray("/SubPixelImages", std::string("subPixelImage") + number, map);
        EXPECT_TRUE(identical(expectedSubPixels, map));
        output.readArray("/Images", std::string("image") + number, map);
        EXPECT_TRUE(identical(expectedImage, map));  // the second exposure does not accumulate
        output.readArray("/BiasMaps", std::string("biasMap") + number, map);
        EXPECT_EQ(2u, map.n_rows);
        EXPECT_EQ(10u, map.n_cols);
        output.readArray("/SmearingMaps", std::string("smearingMap") + number, map);
        EXPECT_EQ(3u, map.n_rows);
        EXPECT_EQ(10u, map.n_cols);
    }
    EXPECT_FALSE(output.hasDataset("/Images", "image000002"));
    output.close();
}

TEST_F(DetectorBehaviour, TakeExposureReturnsTheEndOfTheReadOut) {
    auto chain = makeChain();
    EXPECT_DOUBLE_EQ(34.0, chain->detector->takeExposure(10.0, 20.0));
    EXPECT_DOUBLE_EQ(58.0, chain->detector->takeExposure(34.0, 20.0));
}

// The detector's own log lines ("LEVEL   Detector: ..."), in their order.
std::vector<std::string> detectorLogLines() {
    std::vector<std::string> lines;
    for (const std::string& line : capturedLines()) {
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
    const std::string catalogue = writeStarCatalogue({{5, 7, 10.0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Overrides overrides = {{"ObservingParameters/StarCatalogFile", catalogue}};
        for (const char* key :
             {"CCD/IncludeFlatfield", "CCD/IncludePhotonNoise", "CCD/IncludeReadoutNoise",
              "CCD/IncludeCTIeffects", "CCD/IncludeOpenShutterSmearing", "CCD/IncludeVignetting",
              "CCD/IncludeConvolution", "CCD/IncludeFullWellSaturation",
              "CCD/IncludeDigitalSaturation"}) {
            overrides.push_back({key, c.switchesOn ? "yes" : "no"});
        }
        auto chain = makeChain(overrides, false);
        StepRecorder detector(chain->configuration, chain->file, chain->camera);
        clearCapturedLog();
        detector.takeExposure(0.0, 5.0);

        // One sub-pixel test per star added, whatever the number of time steps.
        std::vector<std::string> steps;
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
    auto chain = makeChain({}, false);
    ConfigurationParameters& complete = chain->configuration;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE("missing " + keys[k]);
        // Every section exists, so the message names the missing key itself.
        ConfigurationParameters partial;
        for (const char* section : {"CCD", "SubField", "RandomSeeds"}) {
            partial.setParameter(std::string(section) + "/Unused", "0");
        }
        for (std::size_t j = 0; j < k; ++j) {
            partial.setParameter(keys[j], complete.getString(keys[j]));
        }
        const std::string section = keys[k].substr(0, keys[k].find('/'));
        const std::string name = keys[k].substr(keys[k].find('/') + 1);
        try {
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
    const Overrides everyEffect = {{"CCD/IncludeFlatfield", "yes"},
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
    Overrides withStars = everyEffect;
    withStars.push_back({"ObservingParameters/StarCatalogFile",
                         writeStarCatalogue({{5, 7, 10.0}, {22, 30, 8.0}, {30, 12, 11.0}})});
    Overrides otherSeeds = withStars;
    otherSeeds.push_back({"RandomSeeds/PhotonNoiseSeed", "77"});
    otherSeeds.push_back({"RandomSeeds/ReadOutNoiseSeed", "78"});

    auto expose = [this](const Overrides& overrides) {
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
        EXPECT_TRUE(identical(first[k], second[k]));
        EXPECT_FALSE(identical(first[k], reseeded[k]));
        EXPECT_TRUE(arma::all(arma::vectorise(first[k]) == arma::floor(arma::vectorise(first[k]))));
        EXPECT_LE(first[k].max(), 65535.0f);
    }
}

TEST_F(DetectorBehaviour, ConvolutionPreparesThePsfOnFirstUse) {
    constexpr double kFluxTolerance = 1e-4;      // relative; the 20 x 20 PSF lies inside the map
    constexpr double kCentroidTolerance = 0.05;  // sub-pixels
    const Overrides base = {
        {"ObservingParameters/SkyBackground", "0.0"},
        {"ObservingParameters/StarCatalogFile", writeStarCatalogue({{20, 20, 10.0}})}};
    Overrides convolved = base;
    convolved.push_back({"CCD/IncludeConvolution", "yes"});

    auto sharp = makeChain(base);
    sharp->detector->takeExposure(0.0, 5.0);
    auto blurred = makeChain(convolved);
    EXPECT_FALSE(blurred->detector->psfIsSet());
    blurred->detector->takeExposure(0.0, 5.0);
    EXPECT_TRUE(blurred->detector->psfIsSet());

    const arma::Mat<double> before =
        arma::conv_to<arma::Mat<double>>::from(sharp->detector->subPixels());
    const arma::Mat<double> after =
        arma::conv_to<arma::Mat<double>>::from(blurred->detector->subPixels());
    const double flux = arma::accu(before);
    ASSERT_GT(flux, 0.0);
    EXPECT_NEAR(flux, arma::accu(after), kFluxTolerance * flux);
    EXPECT_LT(after.max(), 0.5 * flux);
    const arma::vec index = arma::regspace(0, 39);
    EXPECT_NEAR(20.0, arma::accu(arma::sum(after, 1) % index) / arma::accu(after),
                kCentroidTolerance);
    EXPECT_NEAR(20.0, arma::accu(arma::sum(after, 0).t() % index) / arma::accu(after),
                kCentroidTolerance);
}

TEST_F(DetectorBehaviour, PsfLargerThanTheSubPixelMapIsRejected) {
    // 12 pixels of 4 sub-pixels: a 48 x 48 kernel for a 40 x 40 map.
    auto chain =
        makeChain({{"CCD/IncludeConvolution", "yes"}, {"PSF/Gaussian/NumberOfPixels", "12"}});
    EXPECT_THROW(chain->detector->takeExposure(0.0, 5.0), IllegalArgumentException);
    EXPECT_FALSE(chain->detector->psfIsSet());
}

// ---- Construction and configuration ---------------------------------------------------------

TEST_F(DetectorBehaviour, OutOfRangeConfigurationValuesAreRejected) {
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {{"CCD/Gain", "0"},
                          {"CCD/PixelSize", "0.0"},
                          {"CCD/CTEMean", "1.5"},
                          {"CCD/CTEMean", "-0.1"},
                          {"CCD/ReadoutNoise", "-1.0"},
                          {"CCD/FullWellSaturation", "-5"},
                          {"CCD/DigitalSaturation", "-1"},
                          {"CCD/ElectronicOffset", "-1"},
                          {"SubField/ZeroPointRow", "-1"},
                          {"SubField/NumRows", "0"},
                          {"SubField/NumColumns", "-3"},
                          {"SubField/NumBiasPrescanRows", "-1"},
                          {"SubField/SubPixels", "0"},
                          {"SubField/SubPixels", "300000000"}};
    auto chain = makeChain({}, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        ConfigurationParameters configuration = behaviourConfiguration({{c.key, c.value}});
        EXPECT_THROW(ProbeDetector detector(configuration, chain->file, chain->camera),
                     IllegalArgumentException);
    }
    ConfigurationParameters fractional = behaviourConfiguration({{"SubField/NumRows", "2.5"}});
    EXPECT_THROW(ProbeDetector detector(fractional, chain->file, chain->camera), YAML::Exception);

    // The refused configurations created nothing in the file: a valid detector still can.
    ConfigurationParameters valid = behaviourConfiguration({});
    EXPECT_NO_THROW(ProbeDetector detector(valid, chain->file, chain->camera));
}

TEST_F(DetectorBehaviour, SecondDetectorOnTheSameFileFails) {
    auto chain = makeChain();
    EXPECT_THROW(ProbeDetector second(chain->configuration, chain->file, chain->camera),
                 H5::Exception);
}

TEST_F(DetectorBehaviour, SetSubfieldOfAnotherShapeEndsTheProcess) {
    const std::string outputFile = scratchFile("death.hdf5");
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
    struct Case {
        double row, column;
        bool inside;
    };
    const Case cases[] = {{8.0, 10.0, true},     {3.001, 5.001, true},   {12.999, 14.999, true},
                          {13.001, 10.0, false}, {8.0, 15.001, false},   {2.999, 10.0, false},
                          {8.0, 4.999, false},   {13.001, 15.001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("pixel (" + std::to_string(c.row) + ", " + std::to_string(c.column) + ")");
        const auto focalPlane =
            chain->detector->pixelToPlanarFocalPlaneCoordinates(c.row, c.column);
        EXPECT_EQ(c.inside, chain->detector->isInSubfield(focalPlane.first, focalPlane.second));
    }
}

// ---- Flat field and vignetting --------------------------------------------------------------

TEST_F(DetectorBehaviour, FlatfieldSpansItsPeakToPeakRange) {
    for (const char* amplitude : {"0.0", "0.02", "0.5"}) {
        SCOPED_TRACE(std::string("CCD/FlatfieldPtPNoise = ") + amplitude);
        auto chain = makeChain({{"CCD/FlatfieldPtPNoise", amplitude}});
        const arma::Mat<float>& flatfield = chain->detector->flatfield();
        const double peakToPeak = std::stod(amplitude);
        EXPECT_FLOAT_EQ(1.0 - peakToPeak, flatfield.min());
        EXPECT_FLOAT_EQ(1.0f, flatfield.max());

        // "IRNU" is the map itself, "PRNU" its means over the 4 x 4 blocks of each pixel.
        arma::Mat<float> written;
        chain->file.readArray("/Flatfield", "IRNU", written);
        EXPECT_TRUE(identical(flatfield, written));
        chain->file.readArray("/Flatfield", "PRNU", written);
        ASSERT_EQ(10u, written.n_rows);
        ASSERT_EQ(10u, written.n_cols);
        for (arma::uword i = 0; i < 10; ++i) {
            for (arma::uword j = 0; j < 10; ++j) {
                const float mean =
                    arma::accu(flatfield.submat(4 * i, 4 * j, 4 * i + 3, 4 * j + 3)) / 16.0f;
                EXPECT_NEAR(mean, written(i, j), 1e-6);
            }
        }
    }
}

TEST_F(DetectorBehaviour, FlatfieldDependsOnlyOnItsSeed) {
    const auto flatfieldFor = [this](const Overrides& overrides) {
        return arma::Mat<float>(makeChain(overrides)->detector->flatfield());
    };
    const arma::Mat<float> first = flatfieldFor({});
    // Other noise seeds do not touch the flat field; another flat-field seed changes it.
    EXPECT_TRUE(identical(first, flatfieldFor({{"RandomSeeds/PhotonNoiseSeed", "5"},
                                               {"RandomSeeds/ReadOutNoiseSeed", "6"}})));
    EXPECT_FALSE(identical(first, flatfieldFor({{"RandomSeeds/FlatFieldSeed", "26"}})));
}

TEST_F(DetectorBehaviour, FlatfieldOfASingleSubPixelIsOne) {
    auto chain = makeChain(
        {{"SubField/NumRows", "1"}, {"SubField/NumColumns", "1"}, {"SubField/SubPixels", "1"}});
    ASSERT_EQ(1u, chain->detector->flatfield().n_elem);
    EXPECT_EQ(1.0f, chain->detector->flatfield()(0, 0));
}

TEST_F(DetectorBehaviour, VignettingIsOneOnTheAxisAndFallsOffWithDistance) {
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
    EXPECT_LT(far.max(), corner.min());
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

// ---- Read-out effects -----------------------------------------------------------------------

// Presets the four maps: sub-pixels, pixels, bias, smearing.
void presetMaps(ProbeDetector& detector, float low, float high, unsigned int seed) {
    const arma::Mat<float>& sub = detector.subPixels();
    detector.presetSubPixels(randomMap(sub.n_rows, sub.n_cols, low, high, seed));
    detector.setSubfield(
        randomMap(detector.pixels().n_rows, detector.pixels().n_cols, low, high, seed + 1));
    detector.presetBias(
        randomMap(detector.bias().n_rows, detector.bias().n_cols, low, high, seed + 2));
    detector.presetSmearing(
        randomMap(detector.smearing().n_rows, detector.smearing().n_cols, low, high, seed + 3));
}

TEST_F(DetectorBehaviour, ElementWiseReadOutStepsAreExactInSinglePrecision) {
    // 0.87 and 1/3 are not single-precision numbers: rounding the factor first, and dividing by
    // the gain rather than multiplying by its reciprocal, is what the exact comparison checks.
    auto chain = makeChain({{"CCD/QuantumEfficiency", "0.87"},
                            {"CCD/Gain", "3"},
                            {"CCD/ElectronicOffset", "1000"},
                            {"CCD/DigitalSaturation", "60000"}});
    ProbeDetector& detector = *chain->detector;
    struct Case {
        const char* name;
        std::function<void()> step;
        std::function<float(float)> expected;
        bool changesBiasAndSmearing;
    };
    const Case cases[] = {
        {"applyQuantumEfficiency", [&] { detector.applyQuantumEfficiency(); },
         [](float v) { return v * static_cast<float>(0.87); }, false},
        {"applyGain", [&] { detector.applyGain(); }, [](float v) { return v / 3.0f; }, true},
        {"addElectronicOffset", [&] { detector.addElectronicOffset(); },
         [](float v) { return v + 1000.0f; }, true},
        {"applyDigitalSaturation", [&] { detector.applyDigitalSaturation(); },
         [](float v) { return std::min(v, 60000.0f); }, true},
    };
    unsigned int seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presetMaps(detector, 0.0f, 70000.0f, seed += 10);
        const arma::Mat<float> subPixels = detector.subPixels();
        const std::vector<arma::Mat<float>> before = {detector.pixels(), detector.bias(),
                                                      detector.smearing()};
        c.step();
        EXPECT_TRUE(identical(subPixels, detector.subPixels()));
        const std::vector<const arma::Mat<float>*> after = {&detector.pixels(), &detector.bias(),
                                                            &detector.smearing()};
        for (std::size_t k = 0; k < after.size(); ++k) {
            arma::Mat<float> expected = before[k];
            if (k == 0 || c.changesBiasAndSmearing) {
                expected.transform(c.expected);
            }
            EXPECT_TRUE(identical(expected, *after[k]))
                << "map " << k << " (pixel, bias, smearing)";
        }
    }
}

TEST_F(DetectorBehaviour, FullWellSaturationBleedsAlongTheColumn) {
    // Full well 1000 on a 10-row sub-field; the pattern sits in column 3, the other columns
    // hold ones and must stay so.
    constexpr float FW = 1000.0f;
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
    auto chain = makeChain({{"CCD/FullWellSaturation", "1000"}});
    ProbeDetector& detector = *chain->detector;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arma::Mat<float> subfield(10, 10, arma::fill::ones);
        subfield.col(3) = arma::Col<float>(c.column);
        detector.setSubfield(subfield);
        detector.applyFullWellSaturation();
        subfield.col(3) = arma::Col<float>(c.expected);
        EXPECT_TRUE(identical(subfield, detector.pixels())) << detector.pixels().col(3).t();
    }
}

TEST_F(DetectorBehaviour, FullWellSaturationConservesChargeThatFitsTheColumn) {
    // A single pixel above the level, with room for both halves of its excess: nothing is lost
    // and no pixel ends above the level, for every row and amplitude of the grid.
    constexpr double FW = 1000.0;
    auto chain = makeChain({{"CCD/FullWellSaturation", "1000"}});
    ProbeDetector& detector = *chain->detector;
    for (arma::uword row = 1; row + 1 < 10; ++row) {
        for (double amplitude : {1001.0, 1500.0, 2000.0, 2998.0, 4000.0}) {
            const double halfExcess = (amplitude - FW) / 2;
            if (halfExcess > row * FW || halfExcess > (9 - row) * FW) {
                continue;
            }
            SCOPED_TRACE("row " + std::to_string(row) + ", amplitude " + std::to_string(amplitude));
            arma::Mat<float> subfield(10, 10, arma::fill::zeros);
            subfield(row, 6) = static_cast<float>(amplitude);
            detector.setSubfield(subfield);
            detector.applyFullWellSaturation();
            EXPECT_EQ(amplitude, arma::accu(arma::conv_to<arma::mat>::from(detector.pixels())));
            EXPECT_EQ(static_cast<float>(FW), detector.pixels().max());
        }
    }
}

TEST_F(DetectorBehaviour, CteOfOneLeavesTheSubfieldUnchanged) {
    auto chain = makeChain({{"CCD/CTEMean", "1.0"}});
    ProbeDetector& detector = *chain->detector;
    for (unsigned int zeroPointRow : {0u, 10u, 4000u}) {
        SCOPED_TRACE("zero-point row " + std::to_string(zeroPointRow));
        presetMaps(detector, 0.0f, 1000.0f, 100 + zeroPointRow);
        detector.setZeroPointRow(zeroPointRow);
        const arma::Mat<float> before = detector.pixels();
        detector.applyCte();
        EXPECT_TRUE(identical(before, detector.pixels()));
    }
}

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
            EXPECT_TRUE(identical(arma::Mat<float>(before.row(0) * static_cast<float>(cte)),
                                  arma::Mat<float>(detector.pixels().row(0))));
            // Row 1: CTE (1 - CTE) a + CTE^2 b.
            for (arma::uword c = 0; c < before.n_cols; ++c) {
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
                const double expected = cte * cte * before(0, c);
                EXPECT_NEAR(expected, detector.pixels()(0, c), kRelativeTolerance * expected);
            }
        }
    }
}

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
    detector.setZeroPointRow(4000);
    arma::Mat<float> subfield(500, 2, arma::fill::zeros);
    subfield(0, 0) = 1000.0f;
    subfield.col(1).fill(1.0f);
    detector.setSubfield(subfield);
    detector.applyCte();
    const arma::Mat<float>& after = detector.pixels();
    EXPECT_TRUE(after.is_finite());
    EXPECT_GE(after.min(), 0.0f);
    EXPECT_NEAR(1000.0, arma::accu(arma::conv_to<arma::vec>::from(after.col(0))),
                kChargeTolerance * 1000.0);
    EXPECT_LE(arma::accu(after.col(1)), 500.0f);
    EXPECT_GT(after(499, 1), 0.0f);
}

TEST_F(DetectorBehaviour, OpenShutterSmearingAddsTheColumnMeans) {
    // Exposure of 20 read-out times: each column of the sub-field and of the smearing map grows
    // by its sub-field column mean times 0.05. Whole numbers keep the column sums exact.
    auto chain = makeChain();
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 1.0f, 21);
    detector.setSubfield(randomWholeMap(10, 10, 1000, 22));
    const arma::Mat<float> subPixels = detector.subPixels();
    const arma::Mat<float> pixels = detector.pixels();
    const arma::Mat<float> bias = detector.bias();
    const arma::Mat<float> smearing = detector.smearing();

    detector.applyOpenShutterSmearing(static_cast<float>(20.0 * 4.0));

    arma::Mat<float> expectedPixels = pixels;
    arma::Mat<float> expectedSmearing = smearing;
    for (arma::uword c = 0; c < 10; ++c) {
        const float increment = (arma::accu(pixels.col(c)) / 10.0f) * 0.05f;
        expectedPixels.col(c) += increment;
        expectedSmearing.col(c) += increment;
    }
    EXPECT_TRUE(identical(expectedPixels, detector.pixels()));
    EXPECT_TRUE(identical(expectedSmearing, detector.smearing()));
    EXPECT_TRUE(identical(bias, detector.bias()));
    EXPECT_TRUE(identical(subPixels, detector.subPixels()));
}

TEST_F(DetectorBehaviour, OpenShutterSmearingWithoutExposureTimeIsNotApplied) {
    auto chain = makeChain();
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 100.0f, 31);
    const arma::Mat<float> pixels = detector.pixels();
    const arma::Mat<float> smearing = detector.smearing();
    clearCapturedLog();
    detector.applyOpenShutterSmearing(0.0f);
    EXPECT_EQ(
        1, countWarnings("Detector: open shutter smearing needs a positive exposure time (0.000000 "
                         "s); not applied."));
    EXPECT_TRUE(identical(pixels, detector.pixels()));
    EXPECT_TRUE(identical(smearing, detector.smearing()));
}

TEST_F(DetectorBehaviour, ReadoutNoiseHasTheConfiguredSpread) {
    constexpr double kSigma = 12.0;
    auto chain = makeChain({{"SubField/NumRows", "100"}, {"SubField/NumColumns", "100"}});
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 1000.0f, 41);
    const arma::Mat<float> subPixels = detector.subPixels();
    const std::vector<arma::Mat<float>> before = {detector.pixels(), detector.bias(),
                                                  detector.smearing()};
    detector.addReadoutNoise();

    EXPECT_EQ(0.0, detector.readoutNoise().mean());
    EXPECT_EQ(kSigma, detector.readoutNoise().stddev());
    EXPECT_TRUE(identical(subPixels, detector.subPixels()));
    const std::vector<const arma::Mat<float>*> after = {&detector.pixels(), &detector.bias(),
                                                        &detector.smearing()};
    for (std::size_t k = 0; k < after.size(); ++k) {
        SCOPED_TRACE("map " + std::to_string(k) + " (pixel, bias, smearing)");
        const arma::Mat<float> difference = *after[k] - before[k];
        const arma::vec residual = arma::conv_to<arma::vec>::from(arma::vectorise(difference));
        const double n = static_cast<double>(residual.n_elem);
        const double variance = kSigma * kSigma;
        EXPECT_NEAR(0.0, arma::mean(residual), kKSigma * kSigma / std::sqrt(n));
        EXPECT_NEAR(variance, arma::mean(arma::square(residual)),
                    kKSigma * variance * std::sqrt(2.0 / n));
    }
}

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

TEST_F(DetectorBehaviour, PhotonNoiseIsPoissonAndLeavesEmptyPixels) {
    constexpr double kMean = 100.0;
    auto chain = makeChain({{"SubField/NumRows", "100"}, {"SubField/NumColumns", "100"}});
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 1.0f, 51);
    arma::Mat<float> subfield(100, 100);
    subfield.fill(static_cast<float>(kMean));
    subfield.col(0).zeros();
    detector.setSubfield(subfield);
    const arma::Mat<float> bias = detector.bias();
    detector.addPhotonNoise();

    const arma::Mat<float>& noisy = detector.pixels();
    EXPECT_TRUE(arma::all(noisy.col(0) == 0.0f));
    EXPECT_TRUE(arma::all(arma::vectorise(noisy) == arma::floor(arma::vectorise(noisy))));
    const arma::Mat<float> lit = noisy.cols(1, 99);
    const arma::vec counts = arma::conv_to<arma::vec>::from(arma::vectorise(lit));
    const double n = static_cast<double>(counts.n_elem);
    EXPECT_NEAR(kMean, arma::mean(counts), kKSigma * std::sqrt(kMean / n));
    EXPECT_NEAR(kMean, arma::var(counts), kKSigma * std::sqrt((kMean + 2 * kMean * kMean) / n));
    EXPECT_TRUE(identical(bias, detector.bias()));
}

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
    detector.readOut(20.0f);

    const float efficiency = static_cast<float>(0.87);
    pixels.transform([=](float v) { return v * efficiency; });
    for (arma::Mat<float>* map : {&pixels, &bias, &smearing}) {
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
        EXPECT_EQ(1, countLogged("DEBUG  ", message)) << message;
    }
}

}  // namespace
