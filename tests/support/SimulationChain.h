#pragma once

// The simulation chain as the tests and the benchmarks build it: the jitter generator, the
// platform, the sky and the telescope, the camera and the detector, each on the objects before it,
// all on one configuration and one HDF5 output file; and the behaviour configuration of the
// detector's tests and benchmarks, with a catalogue that puts no light on its sub-field.
//
// Order of construction and destruction. The objects are built in the order in which they are
// declared below and destroyed in the reverse order, also when a test body ends at a failed
// ASSERT or through an exception. Both directions decide what reaches the file:
// - Building, each object reads its keys, creates its groups in the file and logs, so the order
//   shows in the log and in the file. The detector tests build the sky before the telescope, the
//   camera tests after it; each keeps its own order, hence the SkyOrder parameter.
// - Ending, flushHistories() writes the histories of the camera, the telescope and the platform,
//   in this order, and lets a failure reach its caller (a run that ends normally calls it).
//   Destroying, each of them writes its history if it was not flushed, and can only log and
//   print a failure. The configuration and the file must therefore outlive the chain: a chain
//   takes both by reference from its owner (a fixture), or owns them through OwningChain, which
//   builds them before the chain and closes the file after it.
#include "Camera.h"
#include "ConfigurationParameters.h"
#include "HDF5File.h"
#include "JitterFromRedNoise.h"
#include "Platform.h"
#include "Sky.h"
#include "Telescope.h"

#include <exception>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// Runs every flush, also after one fails, then rethrows the first failure: one history that
// cannot be written costs no other.
template <typename... Flushes>
void flushAllThenRethrow(Flushes... flushes) {
    std::exception_ptr firstFailure;
    auto attempt = [&firstFailure](auto& flush) {
        try {
            flush();
        } catch (...) {
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
        }
    };
    (attempt(flushes), ...);
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

// Keys and values set on a configuration after it is loaded, in this order.
using ConfigurationOverrides = std::vector<std::pair<std::string, std::string>>;

// The overrides as a trace of a table's row shows them: "key = value; ...".
inline std::string describeOverrides(const ConfigurationOverrides& overrides) {
    std::string text;
    for (const auto& [key, value] : overrides) {
        text += key + " = " + value + "; ";
    }
    return text;
}

// The configuration file, then every override set on it in the order given (any range of
// key-value pairs).
template <typename KeyValuePairs = ConfigurationOverrides>
ConfigurationParameters loadConfiguration(const std::string& fileName,
                                          const KeyValuePairs& overrides = {}) {
    ConfigurationParameters configuration(fileName);
    for (const auto& [key, value] : overrides) {
        configuration.setParameter(key, value);
    }
    return configuration;
}

// Where the sky comes in front of the camera: the detector tests build it before the telescope,
// the camera tests after.
enum class SkyOrder { beforeTelescope, afterTelescope };

// The start of every chain: the jitter generator, and the platform on a copy of the
// configuration.
struct ChainPointing {
    ChainPointing(ConfigurationParameters& configuration, HDF5File& file)
        : jitter(configuration), platform(configuration, file, jitter) {}

    void flushHistories() { platform.flushOutput(); }

    JitterFromRedNoise jitter;
    Platform platform;
};

// The chain in front of the camera: the pointing, then the sky and the telescope in `order`.
template <SkyOrder order>
struct ChainInFrontOfCamera;

template <>
struct ChainInFrontOfCamera<SkyOrder::beforeTelescope> : ChainPointing {
    ChainInFrontOfCamera(ConfigurationParameters& configuration, HDF5File& file)
        : ChainPointing(configuration, file),
          sky(configuration),
          telescope(configuration, file, platform) {}

    void flushHistories() {
        flushAllThenRethrow([this] { telescope.flushOutput(); },
                            [this] { ChainPointing::flushHistories(); });
    }

    Sky sky;
    Telescope telescope;
};

template <>
struct ChainInFrontOfCamera<SkyOrder::afterTelescope> : ChainPointing {
    ChainInFrontOfCamera(ConfigurationParameters& configuration, HDF5File& file)
        : ChainPointing(configuration, file),
          telescope(configuration, file, platform),
          sky(configuration) {}

    void flushHistories() {
        flushAllThenRethrow([this] { telescope.flushOutput(); },
                            [this] { ChainPointing::flushHistories(); });
    }

    Telescope telescope;
    Sky sky;
};

// The chain up to the camera (Camera or a test subclass), which creates its point-spread
// function.
template <typename CameraType = Camera, SkyOrder order = SkyOrder::beforeTelescope>
struct ChainUpToCamera : ChainInFrontOfCamera<order> {
    ChainUpToCamera(ConfigurationParameters& configuration, HDF5File& file)
        : ChainInFrontOfCamera<order>(configuration, file),
          camera(configuration, file, this->telescope, this->sky) {}

    // The camera's records, then the telescope's and the platform's histories, as destruction
    // would write them; the first failure reaches the caller once all were tried.
    void flushHistories() {
        flushAllThenRethrow([this] { camera.flushOutput(); },
                            [this] { ChainInFrontOfCamera<order>::flushHistories(); });
    }

    CameraType camera;
};

// The whole chain, ending in a detector (Detector or a test subclass) on the camera.
template <typename DetectorType, typename CameraType = Camera,
          SkyOrder order = SkyOrder::beforeTelescope>
struct SimulationChain : ChainUpToCamera<CameraType, order> {
    SimulationChain(ConfigurationParameters& configuration, HDF5File& file)
        : ChainUpToCamera<CameraType, order>(configuration, file),
          detector(configuration, file, this->camera) {}

    DetectorType detector;
};

// The configuration and the output file of a chain that owns them.
struct ChainConfigurationAndFile {
    ChainConfigurationAndFile(ConfigurationParameters chainConfiguration,
                              const std::string& outputFile)
        : configuration(std::move(chainConfiguration)), file(outputFile, false) {}

    ConfigurationParameters configuration;
    HDF5File file;  // created, or opened for writing
};

// A chain (any of the above) on a configuration and an output file of its own. They are a base
// class declared before the chain, so they are built before it and destroyed after it.
template <typename Chain>
struct OwningChain : ChainConfigurationAndFile, Chain {
    OwningChain(ConfigurationParameters chainConfiguration, const std::string& outputFile)
        : ChainConfigurationAndFile(std::move(chainConfiguration), outputFile),
          Chain(ChainConfigurationAndFile::configuration, ChainConfigurationAndFile::file) {}
};

// The configuration of the detector's behaviour tests and benchmarks, read from <build>/run.
constexpr char kDetectorBehaviourConfiguration[] = "../testData/detectorBehaviour.yaml";

// The absolute path of a file in the working directory: the configuration resolves a relative
// catalogue name against its own directory, not against the run directory.
inline std::string inWorkingDirectory(const std::string& name) {
    std::vector<char> buffer(4096);
    return getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) + "/" + name : name;
}

// Writes a catalogue of one star far from the behaviour configuration's sub-field, for a chain
// that needs a readable catalogue but no starlight; returns the catalogue's absolute path.
inline std::string writeFarStarCatalogue(const std::string& name) {
    std::ofstream(name) << "0.0 60.0 8.0\n";
    return inWorkingDirectory(name);
}

// The behaviour configuration on the catalogue given (an absolute path), then the overrides.
inline ConfigurationParameters detectorBehaviourConfiguration(
    const std::string& catalogue, const ConfigurationOverrides& overrides = {}) {
    ConfigurationOverrides withCatalogue = {{"ObservingParameters/StarCatalogFile", catalogue}};
    withCatalogue.insert(withCatalogue.end(), overrides.begin(), overrides.end());
    return loadConfiguration(kDetectorBehaviourConfiguration, withCatalogue);
}
