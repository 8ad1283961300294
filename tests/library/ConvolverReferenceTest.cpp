// Convolver::convolve bit for bit against the algorithm written plainly: the same FFTW plans on
// the same grid, the image copied in element by element, the spectrum product, and the result
// divided by the grid size and thresholded element by element in double precision. Shapes that
// are and are not multiples of the copies' blocks, outputs small and large, thresholds on both
// sides of output values, beyond the float range and NaN, and the input as its own output.
#include "Convolver.h"

#include <armadillo>
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct FftwFree {
    void operator()(void* pointer) const { fftwf_free(pointer); }
};
template <typename T>
using FftwArray = std::unique_ptr<T[], FftwFree>;
template <typename T>
FftwArray<T> fftwArray(size_t count) {
    return FftwArray<T>(static_cast<T*>(fftwf_malloc(sizeof(T) * count)));
}

// out(i, j) = threshold(inverse(forward(image) * forward(wrapped kernel))(i, j) / (rows x columns))
// on the grid of image + half the kernel, as plainly as it can be written.
arma::Mat<float> plainConvolution(const arma::Mat<float>& image, const arma::Mat<float>& kernel,
                                  double threshold) {
    const int m = static_cast<int>(image.n_rows), n = static_cast<int>(image.n_cols);
    const int a = static_cast<int>(kernel.n_rows), b = static_cast<int>(kernel.n_cols);
    const int rows = m + static_cast<int>(std::ceil(a * 0.5));
    const int columns = n + static_cast<int>(std::ceil(b * 0.5));
    const size_t realSize = static_cast<size_t>(rows) * columns;
    const size_t complexSize = static_cast<size_t>(rows) * (columns / 2 + 1);

    auto imageGrid = fftwArray<float>(realSize);
    auto kernelGrid = fftwArray<float>(realSize);
    auto result = fftwArray<float>(realSize);
    auto imageSpectrum = fftwArray<fftwf_complex>(complexSize);
    auto kernelSpectrum = fftwArray<fftwf_complex>(complexSize);
    auto product = fftwArray<fftwf_complex>(complexSize);
    for (size_t k = 0; k < realSize; ++k) {
        imageGrid[k] = kernelGrid[k] = result[k] = 0.0f;
    }
    // Kernel element (a/2 + di, b/2 + dj) at (di mod rows, dj mod columns).
    for (int p = 0; p < a; ++p) {
        for (int q = 0; q < b; ++q) {
            const int i = ((p - a / 2) % rows + rows) % rows;
            const int j = ((q - b / 2) % columns + columns) % columns;
            kernelGrid[static_cast<size_t>(i) * columns + j] = kernel(p, q);
        }
    }
    fftwf_plan imagePlan = fftwf_plan_dft_r2c_2d(rows, columns, imageGrid.get(),
                                                 imageSpectrum.get(), FFTW_ESTIMATE);
    fftwf_plan kernelPlan = fftwf_plan_dft_r2c_2d(rows, columns, kernelGrid.get(),
                                                  kernelSpectrum.get(), FFTW_ESTIMATE);
    fftwf_plan inversePlan =
        fftwf_plan_dft_c2r_2d(rows, columns, product.get(), result.get(), FFTW_ESTIMATE);
    fftwf_execute(kernelPlan);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            imageGrid[static_cast<size_t>(i) * columns + j] = image(i, j);
        }
    }
    fftwf_execute(imagePlan);
    for (size_t k = 0; k < complexSize; ++k) {
        const float x = imageSpectrum[k][0], y = imageSpectrum[k][1];
        const float u = kernelSpectrum[k][0], w = kernelSpectrum[k][1];
        product[k][0] = x * u - y * w;
        product[k][1] = x * w + y * u;
    }
    fftwf_execute(inversePlan);
    fftwf_destroy_plan(imagePlan);
    fftwf_destroy_plan(kernelPlan);
    fftwf_destroy_plan(inversePlan);

    const float scale = static_cast<float>(columns * rows);
    arma::Mat<float> out(m, n);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            const float value = result[static_cast<size_t>(i) * columns + j] / scale;
            out(i, j) = std::fabs(static_cast<double>(value)) < threshold ? 0.0f : value;
        }
    }
    return out;
}

arma::Mat<float> randomMatrix(arma::uword rows, arma::uword columns, unsigned int seed,
                              float low, float high) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    arma::Mat<float> matrix(rows, columns);
    matrix.imbue([&]() { return distribution(engine); });
    return matrix;
}

bool bitIdentical(const arma::Mat<float>& a, const arma::Mat<float>& b) {
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
           std::memcmp(a.memptr(), b.memptr(), sizeof(float) * a.n_elem) == 0;
}

std::string firstDifference(const arma::Mat<float>& expected, const arma::Mat<float>& actual) {
    for (arma::uword k = 0; k < expected.n_elem; ++k) {
        if (std::memcmp(&expected[k], &actual[k], sizeof(float)) != 0) {
            char text[160];
            std::snprintf(text, sizeof text, "first difference at (%llu, %llu): %a vs %a",
                          static_cast<unsigned long long>(k % expected.n_rows),
                          static_cast<unsigned long long>(k / expected.n_rows),
                          static_cast<double>(expected[k]), static_cast<double>(actual[k]));
            return text;
        }
    }
    return "no difference";
}

struct Shape {
    arma::uword imageRows, imageColumns, kernelRows, kernelColumns;
};

TEST(ConvolverReference, MatchesThePlainAlgorithmBitForBit) {
    // Multiples of the copies' bands (8 and 32 rows) and 4-column steps and every kind of
    // remainder; outputs of 4 MiB and more are streamed when their rows are a multiple of 4.
    const std::vector<Shape> shapes = {{2, 2, 2, 2},       {5, 7, 3, 3},       {16, 16, 4, 4},
                                       {37, 53, 8, 5},     {64, 64, 64, 64},   {129, 130, 17, 16},
                                       {300, 257, 20, 20}, {33, 200, 2, 31},   {1024, 1024, 4, 3},
                                       {1022, 1024, 4, 4}};
    unsigned int seed = 1;
    for (const Shape& shape : shapes) {
        const arma::Mat<float> image =
            randomMatrix(shape.imageRows, shape.imageColumns, seed++, -1.0f, 3.0f);
        arma::Mat<float> kernel =
            randomMatrix(shape.kernelRows, shape.kernelColumns, seed++, -0.2f, 1.0f);
        Convolver convolver;
        convolver.initialise(static_cast<int>(shape.imageRows),
                             static_cast<int>(shape.imageColumns), kernel);
        const arma::Mat<float> unthresholded = plainConvolution(image, kernel, 0.0);
        // A threshold equal to an output's magnitude keeps it; one just above, not a float,
        // removes it; others beyond the float range, below its smallest subnormal, negative, NaN.
        const double middle = std::fabs(static_cast<double>(unthresholded(shape.imageRows / 2, 0)));
        const std::vector<double> thresholds = {0.0,
                                                middle,
                                                std::nextafter(middle, HUGE_VAL),
                                                0.5,
                                                1e300,
                                                1e-50,
                                                -1.0,
                                                std::numeric_limits<double>::quiet_NaN()};
        for (double threshold : thresholds) {
            std::ostringstream trace;
            trace << shape.imageRows << " x " << shape.imageColumns << " image, "
                  << shape.kernelRows << " x " << shape.kernelColumns << " kernel, threshold "
                  << std::setprecision(17)
                  << threshold;
            SCOPED_TRACE(trace.str());
            const arma::Mat<float> expected = plainConvolution(image, kernel, threshold);
            arma::Mat<float> output(shape.imageRows, shape.imageColumns);
            arma::Mat<float> input = image;
            convolver.convolve(input, output, threshold);
            EXPECT_TRUE(bitIdentical(expected, output)) << firstDifference(expected, output);
            // In place, as the detector calls it.
            convolver.convolve(input, input, threshold);
            EXPECT_TRUE(bitIdentical(expected, input)) << firstDifference(expected, input);
        }
    }
}

}  // namespace
