// Cost of Convolver::convolve next to the two bare transforms it is built on (its floor: the grid
// size and the planner flag are fixed), for a 2048 x 2048 map with a 64 x 64 PSF and a 4000 x 4000
// map with a 20 x 20 PSF. The difference is the copy in, the spectrum product and the scaled
// copy out.
#include "Convolver.h"
#include "FftwHandles.h"
#include "PairedTiming.h"

#include <armadillo>
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <memory>

namespace {

arma::Mat<float> gaussianKernel(int size) {
    arma::Mat<float> kernel(size, size);
    const double sigma = size / 8.0;
    for (int i = 0; i < size; i++) {
        for (int j = 0; j < size; j++) {
            const double di = i - size / 2, dj = j - size / 2;
            kernel(i, j) = static_cast<float>(std::exp(-(di * di + dj * dj) / (2 * sigma * sigma)));
        }
    }
    return kernel / arma::accu(kernel);
}

// The convolver's forward and inverse plans, made the same way (same grid, FFTW_ESTIMATE,
// fftwf_malloc alignment) on buffers of their own. The inverse reads the forward transform's
// spectrum, so every execution works on the same finite data.
class BareTransforms {
public:
    BareTransforms(int gridRows, int gridColumns, const arma::Mat<float>& image)
        : realSize(static_cast<size_t>(gridRows) * gridColumns),
          complexSize(static_cast<size_t>(gridRows) * (gridColumns / 2 + 1)),
          input(FftwHandles::allocateReal(realSize)),
          output(FftwHandles::allocateReal(realSize)),
          spectrum(FftwHandles::allocateComplex(complexSize)) {
        if (!input || !output || !spectrum) {
            return;
        }
        forward.reset(fftwf_plan_dft_r2c_2d(gridRows, gridColumns, input.get(), spectrum.get(),
                                            FFTW_ESTIMATE));
        inverse.reset(fftwf_plan_dft_c2r_2d(gridRows, gridColumns, spectrum.get(), output.get(),
                                            FFTW_ESTIMATE));
        for (size_t k = 0; k < realSize; k++) {
            input[k] = 0.0f;
        }
        for (arma::uword i = 0; i < image.n_rows; i++) {
            for (arma::uword j = 0; j < image.n_cols; j++) {
                input[i * gridColumns + j] = image(i, j);
            }
        }
    }

    bool ready() const { return forward && inverse; }

    void execute() {
        fftwf_execute(forward.get());
        fftwf_execute(inverse.get());
        benchmark::DoNotOptimize(output.get());
    }

private:
    size_t realSize;
    size_t complexSize;
    FftwHandles::RealArray input;
    FftwHandles::RealArray output;
    FftwHandles::ComplexArray spectrum;
    FftwHandles::Plan forward;
    FftwHandles::Plan inverse;
};

void convolve(benchmark::State& state) {
    const int imageSize = static_cast<int>(state.range(0));
    const int kernelSize = static_cast<int>(state.range(1));
    // The convolver's transform grid: the image extended by half the kernel.
    const int gridSize = imageSize + (kernelSize + 1) / 2;

    arma::Mat<float> kernel = gaussianKernel(kernelSize);
    Convolver convolver;
    convolver.initialise(imageSize, imageSize, kernel);
    arma::arma_rng::set_seed(1);
    arma::Mat<float> image(imageSize, imageSize, arma::fill::randu);
    arma::Mat<float> output(imageSize, imageSize);
    BareTransforms bare(gridSize, gridSize, image);
    if (!bare.ready()) {
        state.SkipWithError("cannot set up the bare transforms");
        return;
    }

    pairedtiming::run(
        state, [] {},
        [&] {
            convolver.convolve(image, output, 0.0);
            benchmark::DoNotOptimize(output.memptr());
        },
        [] {}, [&] { bare.execute(); });
    state.SetLabel("floor: fftwf_execute r2c + c2r on the " + std::to_string(gridSize) + "^2 grid");
}

}  // namespace

BENCHMARK(convolve)
    ->Name("Convolver::convolve")
    ->ArgNames({"image", "kernel"})
    ->Args({2048, 64})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
// A 4010 x 4010 grid (401 is prime) transforms slowly and unevenly: more iterations than 2 s give.
BENCHMARK(convolve)
    ->Name("Convolver::convolve")
    ->ArgNames({"image", "kernel"})
    ->Args({4000, 20})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
