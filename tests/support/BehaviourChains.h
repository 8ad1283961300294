#pragma once

// Simulation chains (SimulationChain.h) on the behaviour configuration of the detector's tests and
// benchmarks, each on a configuration and an output file of its own: the set-up that the
// detector's behaviour and refusal tests, the charge-transfer tests and the benchmarks share. The
// chains' scratch files (one catalogue of a star far from the sub-field, which a chain's overrides
// may replace, and an output file per chain) are named and removed by the ScratchFiles given.
#include "ConfigurationParameters.h"
#include "SimulationChain.h"
#include "TestScratch.h"

#include <memory>
#include <string>
#include <utility>

class BehaviourChains {
public:
    explicit BehaviourChains(ScratchFiles& scratchFiles) : scratchFiles(scratchFiles) {}

    // The catalogue's absolute path; written when first asked for.
    const std::string& catalogue() {
        if (farStarCatalogue.empty()) {
            farStarCatalogue = writeFarStarCatalogue(scratchFiles.add("far_stars.txt"));
        }
        return farStarCatalogue;
    }

    // The behaviour configuration on the catalogue, then the overrides.
    ConfigurationParameters configurationWith(const ConfigurationOverrides& overrides = {}) {
        return detectorBehaviourConfiguration(catalogue(), overrides);
    }

    // The name of a new output file, the scratch file added last.
    std::string outputFile() {
        return scratchFiles.add("out" + std::to_string(scratchFiles.size()) + ".hdf5");
    }

    // A chain such as ChainUpToCamera<> or SimulationChain<Detector>, with its configuration
    // and output file.
    template <typename Chain>
    std::unique_ptr<OwningChain<Chain>> make(const ConfigurationOverrides& overrides = {}) {
        ConfigurationParameters configuration = configurationWith(overrides);
        return std::make_unique<OwningChain<Chain>>(std::move(configuration), outputFile());
    }

private:
    ScratchFiles& scratchFiles;
    std::string farStarCatalogue;
};
