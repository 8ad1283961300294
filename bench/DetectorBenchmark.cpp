// Cost of a whole exposure on a 500 x 500-pixel sub-field with 4 x 4 sub-pixels and 1000 stars,
// with and without PSF convolution; of the detector's construction and of charge-transfer
// inefficiency, each next to its floor. Run from <build>/run, where the behaviour configuration
// of the detector's tests is found.
#include "BehaviourChains.h"
#include "Detector.h"
#include "FftwHandles.h"
#include "FileUtilities.h"
#include "HDF5Durability.h"
#include "PairedTiming.h"
#include "SimulationChain.h"
#include "TestScratch.h"
#include "Units.h"

#include <armadillo>
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kNumStars = 1000;

// The scratch files of one benchmark, named after the process and removed when they go.
std::string scratchPrefix() { return "detectorBenchmark_" + std::to_string(getpid()) + "_"; }

ConfigurationOverrides largeSubfield() {
    return {{"SubField/NumRows", "500"},
            {"SubField/NumColumns", "500"},
            {"SubField/SubPixels", "4"},
            {"CCD/WriteSubPixelImagesToHDF5", "no"}};
}

// A catalogue of stars spread uniformly over the 500 x 500-pixel sub-field (V 9 to 14), placed
// through the geometry of a chain built on a one-star catalogue; returns its absolute path.
std::string writeFieldCatalogue(BehaviourChains& chains, ScratchFiles& scratch) {
    const std::string catalogue = scratch.add("field_stars.txt");
    const auto geometry = chains.make<SimulationChain<Detector>>(largeSubfield());
    std::mt19937 engine(2024);
    std::uniform_real_distribution<double> position(0.0, 500.0);
    std::uniform_real_distribution<double> magnitude(9.0, 14.0);
    std::ofstream out(catalogue);
    for (int k = 0; k < kNumStars; ++k) {
        const auto planar = geometry->detector.pixelToPlanarFocalPlaneCoordinates(position(engine),
                                                                                  position(engine));
        const auto angular =
            geometry->camera.planarToAngularFocalPlaneCoordinates(planar.first, planar.second);
        const auto sky =
            geometry->camera.angularFocalPlaneToSkyCoordinates(angular.first, angular.second);
        char line[128];
        std::snprintf(line, sizeof line, "%.15f %.15f %.3f\n", rad2deg(sky.first),
                      rad2deg(sky.second), magnitude(engine));
        out << line;
    }
    return inWorkingDirectory(catalogue);
}

// Whole exposures of 1 s, each starting where the previous read-out ended. The chain (and with
// it the flat field of the 2000 x 2000 sub-pixel map) is built outside the timed loop.
void takeExposure(benchmark::State& state) {
    const bool convolve = state.range(0) != 0;
    ScratchFiles scratch(scratchPrefix());
    BehaviourChains chains(scratch);
    ConfigurationOverrides overrides = largeSubfield();
    overrides.push_back(
        {"ObservingParameters/StarCatalogFile", writeFieldCatalogue(chains, scratch)});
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
        const auto chain = chains.make<SimulationChain<Detector>>(overrides);
        if (convolve) {
            chain->detector.setPsfForSubfield();
        }
        double time = 0.0;
        for (auto _ : state) {
            time = chain->detector.takeExposure(time, 1.0);
        }
    }
    state.SetLabel(convolve ? "convolution on" : "convolution off");
}

// The same exposures without HDF5File's reservation and write-out after each dataset: their cost
// is the ratio of takeExposure to this in the same run.
void takeExposureWithoutWriteOut(benchmark::State& state) {
    HDF5Durability::setEnabled(false);
    takeExposure(state);
    HDF5Durability::setEnabled(true);
    state.SetLabel(state.range(0) != 0 ? "convolution on, no write-out"
                                       : "convolution off, no write-out");
}

// A whole run on the 10 x 8-pixel sub-field of input_DetectorTest.yaml: the chain built, the
// exposures taken one after the other, the histories written as the chain goes. Timed with
// durability (each change written out in order, stop signals held) next to the same run without
// it, its floor: the ratio is what durability costs where an exposure takes well under a
// millisecond. The argument is the number of exposures.
void wholeRunOfSmallSubfield(benchmark::State& state) {
    const int exposures = static_cast<int>(state.range(0));
    ScratchFiles scratch(scratchPrefix());
    const std::string name = scratch.add("small.hdf5");
    auto run = [&](bool durable) {
        HDF5Durability::setEnabled(durable);
        {
            OwningChain<SimulationChain<Detector>> chain(
                loadConfiguration("../testData/input_DetectorTest.yaml"), name);
            chain.detector.setPsfForSubfield();
            double time = 0.0;
            for (int k = 0; k < exposures; ++k) {
                time = chain.detector.takeExposure(time, 1.0);
            }
        }
        HDF5Durability::setEnabled(true);
    };
    pairedtiming::run(
        state, [&] { FileUtilities::remove(name); }, [&] { run(true); },
        [&] { FileUtilities::remove(name); }, [&] { run(false); });
    state.SetLabel(std::to_string(exposures) + " exposures, durable vs not");
}

// The least that the flat field of a rows x columns grid costs: its normal deviates, drawn in
// the grid's row-major order and weighted as the flat field weights them, and one FFTW real-to-
// complex transform of the grid planned with FFTW_ESTIMATE (planned once, outside the timing).
class FlatfieldFloor {
public:
    FlatfieldFloor(int rows, int columns, std::uint32_t seed)
        : rows(rows),
          columns(columns),
          seed(seed),
          grid(FftwHandles::allocateReal(static_cast<size_t>(rows) * columns)),
          spectrum(FftwHandles::allocateComplex(static_cast<size_t>(rows) * (columns / 2 + 1))) {
        if (grid && spectrum) {
            plan.reset(
                fftwf_plan_dft_r2c_2d(rows, columns, grid.get(), spectrum.get(), FFTW_ESTIMATE));
        }
    }

    bool ready() const { return static_cast<bool>(plan); }

    void drawDeviates() {
        std::mt19937 engine(seed);
        std::normal_distribution<double> normal(0.0, 1.0);
        float* value = grid.get();
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < columns; ++j) {
                const double row = i, column = j;
                *value++ = static_cast<float>(normal(engine) / (column * column + row * row + 1.0));
            }
        }
    }

    void transform() {
        fftwf_execute(plan.get());
        benchmark::DoNotOptimize(spectrum.get());
    }

private:
    int rows;
    int columns;
    std::uint32_t seed;
    FftwHandles::RealArray grid;
    FftwHandles::ComplexArray spectrum;
    FftwHandles::Plan plan;
};

// Construction of a detector of 500 x 500 pixels with 4 x 4 sub-pixels (a flat-field grid of
// 4000 x 4000), next to the deviates and the one transform that its flat field needs.
void constructDetector(benchmark::State& state) {
    ScratchFiles scratch(scratchPrefix());
    BehaviourChains chains(scratch);
    const ConfigurationOverrides overrides = largeSubfield();
    const std::uint32_t seed = static_cast<std::uint32_t>(
        chains.configurationWith(overrides).getLong("RandomSeeds/FlatFieldSeed"));
    FlatfieldFloor floor(4000, 4000, seed);
    if (!floor.ready()) {
        state.SkipWithError("cannot plan the floor's transform");
        return;
    }
    // The pieces of a chain up to the camera, on a fresh output file each time.
    std::unique_ptr<OwningChain<ChainUpToCamera<>>> upstream;
    std::unique_ptr<Detector> detector;
    pairedtiming::run(
        state,
        [&] {
            detector.reset();
            upstream.reset();
            upstream = chains.make<ChainUpToCamera<>>(overrides);
        },
        [&] {
            detector = std::make_unique<Detector>(upstream->configuration, upstream->file,
                                                  upstream->camera);
        },
        [] {},
        [&] {
            floor.drawDeviates();
            floor.transform();
        });
    detector.reset();
    upstream.reset();
    state.SetLabel("floor: 16 M normal deviates + fftwf r2c 4000 x 4000 (FFTW_ESTIMATE)");
}

// The flat field's transform as main computes it (Armadillo's ifft2 of a complex 4000 x 4000
// grid, its own FFT in this Armadillo) next to the FFTW real-to-complex transform of the grid.
void flatfieldTransform(benchmark::State& state) {
    FlatfieldFloor floor(4000, 4000, 25);
    if (!floor.ready()) {
        state.SkipWithError("cannot plan the floor's transform");
        return;
    }
    floor.drawDeviates();
    arma::Mat<std::complex<float>> grid(4000, 4000);
    std::mt19937 engine(25);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (arma::uword i = 0; i < grid.n_rows; ++i) {
        for (arma::uword j = 0; j < grid.n_cols; ++j) {
            const double row = static_cast<double>(i), column = static_cast<double>(j);
            grid(i, j) = std::complex<float>(
                static_cast<float>(normal(engine) / (column * column + row * row + 1.0)), 0.0f);
        }
    }
    pairedtiming::run(
        state, [] {},
        [&] {
            arma::Mat<std::complex<float>> transformed = arma::ifft2(grid);
            benchmark::DoNotOptimize(transformed.memptr());
        },
        [] {}, [&] { floor.transform(); });
    state.SetLabel("arma::ifft2 (complex) vs floor: fftwf r2c 4000 x 4000");
}

// The weights of charge-transfer inefficiency as the closed form defines them, kept only where
// they are normal single-precision numbers: the terms that the floor sums.
struct SignificantWeights {
    std::vector<unsigned int> first;  // per sub-field row: first and last sub-field row summed
    std::vector<unsigned int> last;
    std::vector<std::vector<float>> weights;  // per row: indexed by sub-field row
};

SignificantWeights significantCteWeights(unsigned int numRows, unsigned int zeroPointRow,
                                         double cte) {
    std::vector<double> logFactorial(zeroPointRow + numRows + 1, 0.0);
    for (unsigned int k = 1; k < logFactorial.size(); ++k) {
        logFactorial[k] = logFactorial[k - 1] + std::log(static_cast<double>(k));
    }
    const float loss = static_cast<float>(1.0 - cte);
    const double logCte = std::log(cte);
    const double logLoss = std::log(static_cast<double>(loss));
    SignificantWeights result;
    result.first.assign(numRows, 1);
    result.last.assign(numRows, 0);
    result.weights.assign(numRows, std::vector<float>(numRows, 0.0f));
    for (unsigned int r = 0; r < numRows; ++r) {
        const unsigned int n = zeroPointRow + r;
        bool found = false;
        for (unsigned int j = 0; j <= r; ++j) {
            const unsigned int i = zeroPointRow + j;
            const double logBinomial =
                (i == 0 || i == n) ? 0.0 : logFactorial[n] - logFactorial[n - i] - logFactorial[i];
            const double logLosses = (n == i) ? 0.0 : (n - i) * logLoss;
            const float w =
                static_cast<float>(std::exp(logBinomial + (i + 1) * logCte + logLosses));
            if (std::fpclassify(w) == FP_NORMAL) {
                result.weights[r][j] = w;
                result.first[r] = found ? result.first[r] : j;
                result.last[r] = j;
                found = true;
            }
        }
    }
    return result;
}

// The floor of applyCte: the loop of the closed form (rows from the top down, eight columns at a
// time, terms in ascending order) over the significant weights only.
void sumSignificantTerms(arma::Mat<float>& map, const SignificantWeights& significant) {
    constexpr arma::uword kBlock = 8;
    for (arma::uword r = map.n_rows; r-- > 0;) {
        const std::vector<float>& weights = significant.weights[r];
        const unsigned int first = significant.first[r];
        const unsigned int last = significant.last[r];
        arma::uword c = 0;
        for (; c + kBlock <= map.n_cols; c += kBlock) {
            float sums[kBlock] = {};
            for (unsigned int j = first; j <= last; ++j) {
                for (arma::uword b = 0; b < kBlock; ++b) {
                    sums[b] += weights[j] * map.at(j, c + b);
                }
            }
            for (arma::uword b = 0; b < kBlock; ++b) {
                map.at(r, c + b) = sums[b];
            }
        }
        for (; c < map.n_cols; ++c) {
            float sum = 0.0f;
            for (unsigned int j = first; j <= last; ++j) {
                sum += weights[j] * map.at(j, c);
            }
            map.at(r, c) = sum;
        }
    }
}

// Charge-transfer inefficiency on a size x size sub-field of values uniform in [0, 1000) whose
// first row lies at the given CCD row, next to the plain sums of its significant terms. The
// sub-field is restored before every call, outside the timing.
void applyCte(benchmark::State& state) {
    const unsigned int size = static_cast<unsigned int>(state.range(0));
    const unsigned int zeroPointRow = static_cast<unsigned int>(state.range(1));
    const double cte = 1.0 - state.range(2) * 1e-5;
    char cteText[32];
    std::snprintf(cteText, sizeof cteText, "%.5f", cte);
    {
        ScratchFiles scratch(scratchPrefix());
        BehaviourChains chains(scratch);
        const auto chain = chains.make<SimulationChain<Detector>>(
            {{"SubField/NumRows", std::to_string(size)},
             {"SubField/NumColumns", std::to_string(size)},
             {"SubField/SubPixels", "1"},
             {"SubField/ZeroPointRow", std::to_string(zeroPointRow)},
             {"CCD/WriteSubPixelImagesToHDF5", "no"},
             {"CCD/CTEMean", cteText}});
        arma::arma_rng::set_seed(7);
        const arma::Mat<float> subfield = arma::randu<arma::Mat<float>>(size, size) * 1000.0f;
        const SignificantWeights significant = significantCteWeights(size, zeroPointRow, cte);
        arma::Mat<float> floorMap;
        pairedtiming::run(
            state, [&] { chain->detector.setSubfield(subfield); },
            [&] { chain->detector.applyCte(); }, [&] { floorMap = subfield; },
            [&] {
                sumSignificantTerms(floorMap, significant);
                benchmark::DoNotOptimize(floorMap.memptr());
            });
    }
    state.SetLabel(std::to_string(size) + " x " + std::to_string(size) + ", zero-point row " +
                   std::to_string(zeroPointRow) + ", CTE " + cteText +
                   "; floor: plain sums of the normal-number weights");
}

}  // namespace

BENCHMARK(takeExposure)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(takeExposureWithoutWriteOut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(wholeRunOfSmallSubfield)
    ->Arg(500)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(wholeRunOfSmallSubfield)
    ->Arg(8000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(constructDetector)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(flatfieldTransform)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// Arguments: sub-field size, zero-point row, (1 - CTE) in units of 1e-5.
BENCHMARK(applyCte)
    ->ArgNames({"size", "zpr", "loss_1e-5"})
    ->Args({4000, 0, 1})
    ->Args({4000, 0, 1000})
    ->Args({500, 4000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
