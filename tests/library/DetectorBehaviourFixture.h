#pragma once

// Support of the detector's behaviour tests: a simulation chain per test on its own output file,
// with the test subclass ProbeDetector, and the fixture DetectorBehaviour, whose scratch files
// (catalogues, outputs) are named after the test.
#include "BehaviourChains.h"
#include "ConfigurationParameters.h"
#include "Detector.h"
#include "FileUtilities.h"
#include "MapComparison.h"
#include "ProbeDetector.h"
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

// One simulation chain on its own configuration (loaded afresh, so chains never share a
// document) and its own output file; the detector is left out where a test builds its own.
struct Chain : OwningChain<ChainUpToCamera<>> {
    Chain(ConfigurationParameters chainConfiguration, const std::string& outputFile,
          bool withDetector)
        : OwningChain(std::move(chainConfiguration), outputFile) {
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
    void SetUp() override { scratchFiles.setPrefix(testScratchName("detectorBehaviour_") + "_"); }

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
                                   const ConfigurationOverrides& overrides = {}) {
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

    // A chain on the behaviour configuration with the overrides (on the catalogue of a star far
    // from the sub-field unless they name another).
    std::unique_ptr<Chain> makeChain(const ConfigurationOverrides& overrides = {},
                                     bool withDetector = true) {
        return makeChainOnFile(chains.outputFile(), overrides, withDetector);
    }

    std::unique_ptr<Chain> makeChainOnFile(const std::string& outputFile,
                                           const ConfigurationOverrides& overrides,
                                           bool withDetector = true) {
        return std::make_unique<Chain>(chains.configurationWith(overrides), outputFile,
                                       withDetector);
    }

    ScratchFiles scratchFiles;
    BehaviourChains chains{scratchFiles};
};

}  // namespace detector_behaviour
