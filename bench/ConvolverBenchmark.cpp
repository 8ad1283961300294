// Cost of Convolver::convolve next to the two bare transforms it is built on, for a
// 2048 x 2048 sub-pixel map and a 64 x 64 PSF. The difference is the copy in, the spectrum
// product and the scaled copy out.
#include "Convolver.h"

#include <armadillo>
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <memory>
#include <type_traits>

namespace {

constexpr int kImageSize = 2048;
constexpr int kKernelSize = 64;
// The convolver's transform grid: the image extended by half the kernel.
constexpr int kGridSize = kImageSize + kKernelSize / 2;

arma::Mat<float> gaussianKernel() {
    arma::Mat<float> kernel(kKernelSize, kKernelSize);
    const double sigma = kKernelSize / 8.0;
    for (int i = 0; i < kKernelSize; i++) {
        for (int j = 0; j < kKernelSize; j++) {
            const double di = i - kKernelSize / 2, dj = j - kKernelSize / 2;
            kernel(i, j) = static_cast<float>(std::exp(-(di * di + dj * dj) / (2 * sigma * sigma)));
        }
    }
    return kernel / arma::accu(kernel);
}

void convolve(benchmark::State& state) {
    arma::Mat<float> kernel = gaussianKernel();
    Convolver convolver;
    convolver.initialise(kImageSize, kImageSize, kernel);
    arma::arma_rng::set_seed(1);
    arma::Mat<float> image(kImageSize, kImageSize, arma::fill::randu);
    arma::Mat<float> output(kImageSize, kImageSize);

    for (auto _ : state) {
        convolver.convolve(image, output, 0.0);
        benchmark::DoNotOptimize(output.memptr());
        benchmark::ClobberMemory();
    }
}

struct FftwFree {
    void operator()(void* pointer) const { fftwf_free(pointer); }
};
struct FftwPlanDestroy {
    void operator()(fftwf_plan plan) const { fftwf_destroy_plan(plan); }
};
using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, FftwPlanDestroy>;

// The convolver's forward and inverse plans, made the same way (same grid, FFTW_ESTIMATE,
// fftwf_malloc alignment) on buffers of its own. The inverse reads the forward transform's
// spectrum, so every iteration works on the same finite data.
void bareTransforms(benchmark::State& state) {
    const size_t realSize = static_cast<size_t>(kGridSize) * kGridSize;
    const size_t complexSize = static_cast<size_t>(kGridSize) * (kGridSize / 2 + 1);
    std::unique_ptr<float[], FftwFree> image(
        static_cast<float*>(fftwf_malloc(sizeof(float) * realSize)));
    std::unique_ptr<float[], FftwFree> output(
        static_cast<float*>(fftwf_malloc(sizeof(float) * realSize)));
    std::unique_ptr<fftwf_complex[], FftwFree> spectrum(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * complexSize)));
    if (!image || !output || !spectrum) {
        state.SkipWithError("fftwf_malloc failed");
        return;
    }
    Plan forward(
        fftwf_plan_dft_r2c_2d(kGridSize, kGridSize, image.get(), spectrum.get(), FFTW_ESTIMATE));
    Plan inverse(
        fftwf_plan_dft_c2r_2d(kGridSize, kGridSize, spectrum.get(), output.get(), FFTW_ESTIMATE));
    for (size_t k = 0; k < realSize; k++) {
        image[k] = static_cast<float>(k % 1000) / 1000.0f;
    }

    for (auto _ : state) {
        fftwf_execute(forward.get());
        fftwf_execute(inverse.get());
        benchmark::DoNotOptimize(output.get());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(convolve)
    ->Name("Convolver::convolve 2048x2048, 64x64 kernel")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bareTransforms)
    ->Name("fftwf_execute r2c + c2r, 2080x2080 grid")
    ->Unit(benchmark::kMillisecond);
