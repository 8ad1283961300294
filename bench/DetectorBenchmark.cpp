// Cost of a whole exposure on a 500 x 500-pixel sub-field with 4 x 4 sub-pixels and 1000 stars,
// with and without PSF convolution, and of charge-transfer inefficiency far from the read-out
// register. Run from <build>/run: the configuration is "../testData/detectorBehaviour.yaml".
#include "Camera.h"
#include "ConfigurationParameters.h"
#include "Detector.h"
#include "FileUtilities.h"
#include "HDF5File.h"
#include "HDF5WriteOutSwitch.h"
#include "JitterFromRedNoise.h"
#include "Platform.h"
#include "Sky.h"
#include "Telescope.h"
#include "Units.h"

#include <armadillo>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char kConfigurationFile[] = "../testData/detectorBehaviour.yaml";
constexpr int kNumStars = 1000;

using Overrides = std::vector<std::pair<std::string, std::string>>;

// One simulation chain on its own configuration and output file, removed when it goes.
struct Chain {
    Chain(const std::string& outputFile, const Overrides& overrides)
        : scratch{outputFile},
          configuration(load(overrides)),
          file(outputFile, false),
          jitter(configuration),
          platform(configuration, file, jitter),
          sky(configuration),
          telescope(configuration, file, platform),
          camera(configuration, file, telescope, sky),
          detector(configuration, file, camera) {}

    static ConfigurationParameters load(const Overrides& overrides) {
        ConfigurationParameters configuration(kConfigurationFile);
        for (const auto& keyAndValue : overrides) {
            configuration.setParameter(keyAndValue.first, keyAndValue.second);
        }
        return configuration;
    }

    // Declared first, so it goes last: the output file is closed when it is removed.
    struct ScratchFile {
        std::string name;
        ~ScratchFile() { FileUtilities::remove(name); }
    };

    ScratchFile scratch;
    ConfigurationParameters configuration;
    HDF5File file;
    JitterFromRedNoise jitter;
    Platform platform;
    Sky sky;
    Telescope telescope;
    Camera camera;
    Detector detector;
};

std::string scratchName(const std::string& tag) {
    return "detectorBenchmark_" + std::to_string(getpid()) + "_" + tag;
}

std::string absolute(const std::string& name) {
    std::vector<char> buffer(4096);
    return getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) + "/" + name : name;
}

Overrides largeSubfield(const std::string& catalogue) {
    return {{"ObservingParameters/StarCatalogFile", catalogue},
            {"SubField/NumRows", "500"},
            {"SubField/NumColumns", "500"},
            {"SubField/SubPixels", "4"},
            {"CCD/WriteSubPixelImagesToHDF5", "no"}};
}

// A catalogue of stars spread uniformly over the 500 x 500-pixel sub-field (V 9 to 14), placed
// through the geometry of a chain built on a one-star catalogue.
std::string writeFieldCatalogue() {
    const std::string seedCatalogue = scratchName("seed_stars.txt");
    std::ofstream(seedCatalogue) << "0.0 60.0 8.0\n";
    const std::string catalogue = scratchName("field_stars.txt");
    {
        Chain geometry(scratchName("geometry.hdf5"), largeSubfield(absolute(seedCatalogue)));
        std::mt19937 engine(2024);
        std::uniform_real_distribution<double> position(0.0, 500.0);
        std::uniform_real_distribution<double> magnitude(9.0, 14.0);
        std::ofstream out(catalogue);
        for (int k = 0; k < kNumStars; ++k) {
            const auto planar = geometry.detector.pixelToPlanarFocalPlaneCoordinates(
                position(engine), position(engine));
            const auto angular =
                geometry.camera.planarToAngularFocalPlaneCoordinates(planar.first, planar.second);
            const auto sky =
                geometry.camera.angularFocalPlaneToSkyCoordinates(angular.first, angular.second);
            char line[128];
            std::snprintf(line, sizeof line, "%.15f %.15f %.3f\n", rad2deg(sky.first),
                          rad2deg(sky.second), magnitude(engine));
            out << line;
        }
    }
    FileUtilities::remove(seedCatalogue);
    return catalogue;
}

// Whole exposures of 1 s, each starting where the previous read-out ended. The chain (and with
// it the flat field of the 2000 x 2000 sub-pixel map) is built outside the timed loop.
void takeExposure(benchmark::State& state) {
    const bool convolve = state.range(0) != 0;
    const std::string catalogue = writeFieldCatalogue();
    Overrides overrides = largeSubfield(absolute(catalogue));
    overrides.push_back({"CCD/IncludeConvolution", convolve ? "yes" : "no"});
    overrides.push_back({"CCD/IncludeFlatfield", "yes"});
    overrides.push_back({"CCD/IncludePhotonNoise", "yes"});
    overrides.push_back({"CCD/IncludeReadoutNoise", "yes"});
    overrides.push_back({"CCD/IncludeVignetting", "yes"});
    overrides.push_back({"CCD/IncludeOpenShutterSmearing", "yes"});
    overrides.push_back({"CCD/IncludeFullWellSaturation", "yes"});
    overrides.push_back({"CCD/IncludeDigitalSaturation", "yes"});
    overrides.push_back({"CCD/FullWellSaturation", "100000"});
    {
        Chain chain(scratchName(convolve ? "convolved.hdf5" : "plain.hdf5"), overrides);
        if (convolve) {
            chain.detector.setPsfForSubfield();
        }
        double time = 0.0;
        for (auto _ : state) {
            time = chain.detector.takeExposure(time, 1.0);
        }
    }
    FileUtilities::remove(catalogue);
    state.SetLabel(convolve ? "convolution on" : "convolution off");
}

// The same exposures without HDF5File's reservation and write-out after each dataset: their cost
// is the ratio of takeExposure to this in the same run.
void takeExposureWithoutWriteOut(benchmark::State& state) {
    setHDF5WriteOut(false);
    takeExposure(state);
    setHDF5WriteOut(true);
    state.SetLabel(state.range(0) != 0 ? "convolution on, no write-out"
                                       : "convolution off, no write-out");
}

// Construction of the chain for the 500 x 500 x 16 sub-pixel map: dominated by the flat field,
// an inverse FFT of a 4000 x 4000 grid.
void constructDetector(benchmark::State& state) {
    const std::string catalogue = scratchName("construct_stars.txt");
    std::ofstream(catalogue) << "0.0 60.0 8.0\n";
    int count = 0;
    for (auto _ : state) {
        Chain chain(scratchName("construct" + std::to_string(count++) + ".hdf5"),
                    largeSubfield(absolute(catalogue)));
        benchmark::DoNotOptimize(chain.detector.psfIsSet());
    }
    FileUtilities::remove(catalogue);
}

// Charge-transfer inefficiency on 500 x 500 pixels whose first row lies at CCD row 4000; the
// sub-field is restored before every call, outside the timing.
void applyCte(benchmark::State& state) {
    const std::string catalogue = scratchName("cte_stars.txt");
    std::ofstream(catalogue) << "0.0 60.0 8.0\n";
    {
        Chain chain(scratchName("cte.hdf5"),
                    {{"ObservingParameters/StarCatalogFile", absolute(catalogue)},
                     {"SubField/NumRows", "500"},
                     {"SubField/NumColumns", "500"},
                     {"SubField/SubPixels", "1"},
                     {"SubField/ZeroPointRow", "4000"},
                     {"CCD/CTEMean", std::to_string(state.range(0) / 1e6)}});
        arma::arma_rng::set_seed(7);
        const arma::Mat<float> subfield = arma::randu<arma::Mat<float>>(500, 500) * 1000.0f;
        for (auto _ : state) {
            state.PauseTiming();
            chain.detector.setSubfield(subfield);
            state.ResumeTiming();
            chain.detector.applyCte();
        }
    }
    FileUtilities::remove(catalogue);
    state.SetLabel("CTE = " + std::to_string(state.range(0) / 1e6));
}

}  // namespace

BENCHMARK(takeExposure)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(takeExposureWithoutWriteOut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(constructDetector)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(applyCte)->Arg(999990)->Arg(990000)->Unit(benchmark::kMillisecond);
