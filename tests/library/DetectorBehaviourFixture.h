#pragma once

// Support of the detector's behaviour tests: the behaviour configuration, a test subclass that
// reaches the maps, a simulation chain per test on its own output file, and the fixture
// DetectorBehaviour, whose scratch files (catalogues, outputs) are named after the test.
#include "ConfigurationParameters.h"
#include "Detector.h"
#include "FileUtilities.h"
#include "MapComparison.h"
#include "SimulationChain.h"
#include "TestScratch.h"
#include "Units.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace detector_behaviour {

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

inline ConfigurationParameters behaviourConfiguration(const Overrides& overrides) {
    return loadConfiguration(kDetectorBehaviourConfiguration, overrides);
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

class DetectorBehaviour : public testing::Test {
protected:
    void SetUp() override {
        scratchFiles.setPrefix(testScratchName("detectorBehaviour_") + "_");
        // Every chain needs a readable catalogue; this one puts no light on the sub-field.
        defaultCatalogue = writeFarStarCatalogue(scratchFile("far_stars.txt"));
    }

    void TearDown() override { scratchFiles.removeAll(); }

    std::string scratchFile(const std::string& tag) { return scratchFiles.add(tag); }

    // Writes catalogue lines to a scratch file; returns its absolute path.
    std::string writeCatalogue(const std::string& tag, const std::vector<std::string>& lines) {
        const std::string name = scratchFile(tag + "_stars.txt");
        std::ofstream out(name);
        for (const std::string& line : lines) {
            out << line << "\n";
        }
        return inWorkingDirectory(name);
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

    std::string defaultCatalogue;
    ScratchFiles scratchFiles;
};

}  // namespace detector_behaviour
