// Behaviour of the FFT convolver: agreement with the direct sum, the kernel's centre, the
// threshold rule, every failure and its message, set-up replacement and the bytes it allocates.
#include "AllocationCount.h"
#include "Convolver.h"
#include "Exceptions.h"
#include "FftwHandles.h"
#include "Logger.h"
#include "MapComparison.h"

#include <armadillo>
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace convolver_test {

// Single-precision transforms: errors of a few float ulps of the largest partial sums.
constexpr double kRelativeTolerance = 2e-6;

arma::Mat<float> randomMatrix(arma::uword rows, arma::uword columns, unsigned seed, float low,
                              float high) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    arma::Mat<float> matrix(rows, columns);
    for (arma::uword j = 0; j < columns; j++) {
        for (arma::uword i = 0; i < rows; i++) {
            matrix(i, j) = distribution(engine);
        }
    }
    return matrix;
}

// out(i, j) = sum over (u, v) of in(u, v) K(i - u + a/2, j - v + b/2), K = 0 outside itself.
arma::mat directConvolution(const arma::Mat<float>& image, const arma::Mat<float>& kernel) {
    const long m = image.n_rows, n = image.n_cols;
    const long a = kernel.n_rows, b = kernel.n_cols;
    arma::mat result(m, n, arma::fill::zeros);
    for (long i = 0; i < m; i++) {
        for (long j = 0; j < n; j++) {
            double sum = 0.0;
            for (long u = 0; u < m; u++) {
                const long p = i - u + a / 2;
                if (p < 0 || p >= a) continue;
                for (long v = 0; v < n; v++) {
                    const long q = j - v + b / 2;
                    if (q < 0 || q >= b) continue;
                    sum += static_cast<double>(image(u, v)) * kernel(p, q);
                }
            }
            result(i, j) = sum;
        }
    }
    return result;
}

// Scale of the rounding errors: the largest sum of absolute products that one output gathers.
double errorScale(const arma::Mat<float>& image, const arma::Mat<float>& kernel) {
    return arma::abs(image).max() * arma::accu(arma::abs(kernel));
}

// The ERROR lines of Log, collected for the whole run; each check clears it first.
std::ostringstream& errorLog() {
    static std::ostringstream stream;
    static const bool registered = (Log.addOutputStream(stream, Logger::ERROR), true);
    (void)registered;
    return stream;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

// Runs the statement, which must throw IllegalArgumentException with exactly this message,
// logged twice at ERROR (by the convolver, then by the exception).
template <class Statement>
void expectFailure(Statement statement, const std::string& expectedMessage) {
    errorLog().str("");
    try {
        statement();
        ADD_FAILURE() << "no exception; expected: " << expectedMessage;
    } catch (const IllegalArgumentException& exception) {
        EXPECT_EQ(std::string(exception.what()), expectedMessage);
    }
    EXPECT_EQ(occurrences(errorLog().str(), "ERROR   " + expectedMessage + "\n"), 2u)
        << errorLog().str();
}

TEST(ConvolverBehaviour, matchesDirectConvolution) {
    struct Case {
        arma::uword rows, columns, kernelRows, kernelColumns;
    };
    const Case cases[] = {
        {16, 16, 3, 3},    // odd kernel
        {17, 13, 4, 6},    // even kernel, odd image
        {12, 15, 5, 2},    // mixed
        {2, 2, 2, 2},      // smallest accepted
        {10, 10, 10, 10},  // kernel as large as the image
        {9, 14, 9, 14},    // image-sized, odd and even
        {21, 8, 20, 7},    // nearly image-sized
        {70, 45, 7, 6},    // several copy tiles each way, the last ones partial
        {33, 64, 3, 2},    // one row past a tile, columns a whole number of tiles
    };
    unsigned seed = 20240611;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns << " image, " << c.kernelRows
                                        << "x" << c.kernelColumns << " kernel");
        arma::Mat<float> image = randomMatrix(c.rows, c.columns, seed++, 0.0f, 100.0f);
        arma::Mat<float> kernel = randomMatrix(c.kernelRows, c.kernelColumns, seed++, -1.0f, 1.0f);

        Convolver convolver;
        convolver.initialise(c.rows, c.columns, kernel);
        arma::Mat<float> output(c.rows, c.columns, arma::fill::zeros);
        convolver.convolve(image, output, 0.0);

        const arma::mat expected = directConvolution(image, kernel);
        const double tolerance = kRelativeTolerance * errorScale(image, kernel);
        EXPECT_LE(arma::abs(arma::conv_to<arma::mat>::from(output) - expected).max(), tolerance);

        // In place: the same matrix as input and output gives the same values.
        arma::Mat<float> inPlace = image;
        convolver.convolve(inPlace, inPlace, 0.0);
        EXPECT_TRUE(identical(inPlace, output));

        // Repeated calls reuse the buffers and give the same result again.
        arma::Mat<float> again(c.rows, c.columns, arma::fill::zeros);
        convolver.convolve(image, again, 0.0);
        EXPECT_TRUE(identical(again, output));
    }
}

TEST(ConvolverBehaviour, deltaKernelShiftsImage) {
    struct Case {
        arma::uword kernelRows, kernelColumns, deltaRow, deltaColumn;
    };
    const Case cases[] = {
        {3, 3, 1, 1},  // centre: identity
        {3, 3, 2, 1},  // one row down: row 0 becomes 0, the last row leaves the image
        {3, 3, 0, 2},  // one row up, one column right
        {2, 2, 1, 1},  // centre of an even kernel: identity
        {2, 2, 0, 0},  // one row and one column up-left
        {4, 5, 3, 0},  // two rows down (centre (2, 2)), two columns left
        {7, 7, 0, 6},  // three up, three right
    };
    const arma::uword rows = 11, columns = 9;
    const arma::Mat<float> image = randomMatrix(rows, columns, 7, 1.0f, 2.0f);
    constexpr double kShiftTolerance = 1e-5;

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.kernelRows << "x" << c.kernelColumns << " kernel, 1 at (" << c.deltaRow
                     << "," << c.deltaColumn << ")");
        arma::Mat<float> kernel(c.kernelRows, c.kernelColumns, arma::fill::zeros);
        kernel(c.deltaRow, c.deltaColumn) = 1.0f;
        Convolver convolver;
        convolver.initialise(rows, columns, kernel);
        arma::Mat<float> input = image;
        arma::Mat<float> output(rows, columns);
        convolver.convolve(input, output, 0.0);

        const long shiftRows = static_cast<long>(c.deltaRow) - static_cast<long>(c.kernelRows / 2);
        const long shiftColumns =
            static_cast<long>(c.deltaColumn) - static_cast<long>(c.kernelColumns / 2);
        for (long i = 0; i < static_cast<long>(rows); i++) {
            for (long j = 0; j < static_cast<long>(columns); j++) {
                const long u = i - shiftRows, v = j - shiftColumns;
                const bool inside = u >= 0 && u < static_cast<long>(rows) && v >= 0 &&
                                    v < static_cast<long>(columns);
                const double expected = inside ? image(u, v) : 0.0;
                ASSERT_NEAR(output(i, j), expected, kShiftTolerance)
                    << "at (" << i << "," << j << ")";
            }
        }
    }
}

TEST(ConvolverBehaviour, thresholdZeroesOnlySmallerMagnitudes) {
    const arma::uword rows = 24, columns = 19;
    arma::Mat<float> image = randomMatrix(rows, columns, 11, -1.0f, 1.0f);
    arma::Mat<float> kernel = randomMatrix(5, 4, 12, -1.0f, 1.0f);
    Convolver convolver;
    convolver.initialise(rows, columns, kernel);
    arma::Mat<float> unthresholded(rows, columns);
    convolver.convolve(image, unthresholded, 0.0);
    ASSERT_LT(unthresholded.min(), 0.0f);

    // Thresholds taken from the results themselves, so that some values sit exactly on them.
    arma::Col<float> magnitudes = arma::sort(arma::vectorise(arma::abs(unthresholded)));
    for (const arma::uword rank : {arma::uword(0), magnitudes.n_elem / 3, magnitudes.n_elem - 1}) {
        const double threshold = magnitudes(rank);
        SCOPED_TRACE(testing::Message() << "threshold " << threshold);
        arma::Mat<float> output(rows, columns);
        convolver.convolve(image, output, threshold);
        for (arma::uword k = 0; k < output.n_elem; k++) {
            const float value = unthresholded(k);
            const float expected = std::fabs(static_cast<double>(value)) < threshold ? 0.0f : value;
            ASSERT_EQ(output(k), expected) << "element " << k;
        }
    }
}

TEST(ConvolverBehaviour, initialiseRefusesBadShapes) {
    struct Case {
        int rows, columns;
        arma::uword kernelRows, kernelColumns;
        const char* message;
    };
    const Case cases[] = {
        {1, 5, 2, 2, "Convolver: input matrix has a dimension < 2"},
        {5, 1, 2, 2, "Convolver: input matrix has a dimension < 2"},
        {-3, 5, 2, 2, "Convolver: input matrix has a dimension < 2"},
        {1, 5, 7, 7, "Convolver: input matrix has a dimension < 2"},  // image checked first
        {5, 5, 6, 3,
         "Convolver: kernel dimensions (6,3) should be smaller than input matrix dimensions (5,5)"},
        {8, 4, 1, 5,
         "Convolver: kernel dimensions (1,5) should be smaller than input matrix dimensions (8,4)"},
        {5, 5, 1, 3, "Convolver: kernel has a dimension < 2"},
        {5, 5, 3, 1, "Convolver: kernel has a dimension < 2"},
        {5, 5, 0, 0, "Convolver: kernel has a dimension < 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        arma::Mat<float> kernel(c.kernelRows, c.kernelColumns, arma::fill::ones);
        Convolver convolver;
        expectFailure([&] { convolver.initialise(c.rows, c.columns, kernel); }, c.message);
    }
}

TEST(ConvolverBehaviour, convolveRefusesWrongShapesAndTouchesNothing) {
    arma::Mat<float> kernel(3, 3, arma::fill::ones);
    Convolver convolver;
    convolver.initialise(6, 7, kernel);

    struct Case {
        arma::uword inputRows, inputColumns, outputRows, outputColumns;
        const char* message;
    };
    const Case cases[] = {
        {6, 7, 7, 6, "Convolver: output matrix shape (7,6) != expected shape (6,7)"},
        {6, 7, 6, 8, "Convolver: output matrix shape (6,8) != expected shape (6,7)"},
        {5, 5, 0, 0,
         "Convolver: output matrix shape (0,0) != expected shape (6,7)"},  // output first
        {6, 6, 6, 7, "Convolver: input matrix shape (6,6) != expected shape (6,7)"},
        {7, 7, 6, 7, "Convolver: input matrix shape (7,7) != expected shape (6,7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        arma::Mat<float> input = randomMatrix(c.inputRows, c.inputColumns, 3, 0.0f, 1.0f);
        arma::Mat<float> output = randomMatrix(c.outputRows, c.outputColumns, 4, 0.0f, 1.0f);
        const arma::Mat<float> inputBefore = input, outputBefore = output;
        expectFailure([&] { convolver.convolve(input, output, 0.0); }, c.message);
        EXPECT_TRUE(identical(input, inputBefore));
        EXPECT_TRUE(identical(output, outputBefore));
    }
}

TEST(ConvolverBehaviour, convolveRefusedWithoutSetUp) {
    const std::string message = "Convolver: convolve() called before a successful initialise()";
    arma::Mat<float> kernel(3, 3, arma::fill::ones);
    arma::Mat<float> image = randomMatrix(6, 6, 5, 0.0f, 1.0f);
    const arma::Mat<float> imageBefore = image;

    Convolver neverInitialised;
    expectFailure([&] { neverInitialised.convolve(image, image, 0.0); }, message);
    EXPECT_TRUE(identical(image, imageBefore));

    Convolver freed;
    freed.initialise(6, 6, kernel);
    freed.free();
    expectFailure([&] { freed.convolve(image, image, 0.0); }, message);
    freed.free();  // a second release is harmless
    EXPECT_TRUE(identical(image, imageBefore));

    // A failed set-up discards the earlier, working one.
    Convolver failed;
    failed.initialise(6, 6, kernel);
    arma::Mat<float> tooLarge(7, 7, arma::fill::ones);
    EXPECT_THROW(failed.initialise(6, 6, tooLarge), IllegalArgumentException);
    expectFailure([&] { failed.convolve(image, image, 0.0); }, message);
    EXPECT_TRUE(identical(image, imageBefore));
}

TEST(ConvolverBehaviour, secondInitialiseReplacesFirst) {
    arma::Mat<float> firstKernel = randomMatrix(3, 3, 21, 0.0f, 1.0f);
    arma::Mat<float> secondKernel = randomMatrix(4, 2, 22, -1.0f, 1.0f);
    Convolver convolver;
    convolver.initialise(8, 8, firstKernel);
    convolver.initialise(12, 6, secondKernel);

    arma::Mat<float> image = randomMatrix(12, 6, 23, 0.0f, 10.0f);
    arma::Mat<float> output(12, 6);
    convolver.convolve(image, output, 0.0);
    const arma::mat expected = directConvolution(image, secondKernel);
    EXPECT_LE(arma::abs(arma::conv_to<arma::mat>::from(output) - expected).max(),
              kRelativeTolerance * errorScale(image, secondKernel));

    arma::Mat<float> oldShape = randomMatrix(8, 8, 24, 0.0f, 1.0f);
    expectFailure([&] { convolver.convolve(oldShape, oldShape, 0.0); },
                  "Convolver: output matrix shape (8,8) != expected shape (12,6)");
}

TEST(ConvolverBehaviour, bytesForIsWhatInitialiseAllocates) {
    // Kernels of even and odd sides, square and not, from the smallest to the image's size, on
    // grids of more than 16 elements (a smaller matrix keeps its elements inside the object).
    const struct {
        int imageRows, imageColumns;
        arma::uword kernelRows, kernelColumns;
    } cases[] = {{4, 4, 2, 2},     {12, 6, 4, 2},   {20, 30, 5, 7},
                 {33, 17, 33, 17}, {64, 63, 9, 10}, {100, 5, 3, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.imageRows) + " x " + std::to_string(c.imageColumns) +
                     " image, " + std::to_string(c.kernelRows) + " x " +
                     std::to_string(c.kernelColumns) + " kernel");
        arma::Mat<float> kernel = randomMatrix(c.kernelRows, c.kernelColumns, 31, 0.0f, 1.0f);
        Convolver convolver;
        AllocationCount count;
        convolver.initialise(c.imageRows, c.imageColumns, kernel);
        EXPECT_EQ(Convolver::bytesFor(c.imageRows, c.imageColumns, c.kernelRows, c.kernelColumns),
                  count.bytes());
    }
}

// Convolver::convolve bit for bit against the algorithm written plainly: the same FFTW plans on
// the same grid, the image copied in element by element, the spectrum product, and the result
// divided by the grid size and thresholded element by element in double precision. Shapes that
// are and are not multiples of the copies' blocks, outputs small and large, thresholds on both
// sides of output values, beyond the float range and NaN, and the input as its own output.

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

    auto imageGrid = FftwHandles::allocateReal(realSize);
    auto kernelGrid = FftwHandles::allocateReal(realSize);
    auto result = FftwHandles::allocateReal(realSize);
    auto imageSpectrum = FftwHandles::allocateComplex(complexSize);
    auto kernelSpectrum = FftwHandles::allocateComplex(complexSize);
    auto product = FftwHandles::allocateComplex(complexSize);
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
    const FftwHandles::Plan imagePlan(
        fftwf_plan_dft_r2c_2d(rows, columns, imageGrid.get(), imageSpectrum.get(), FFTW_ESTIMATE));
    const FftwHandles::Plan kernelPlan(fftwf_plan_dft_r2c_2d(rows, columns, kernelGrid.get(),
                                                             kernelSpectrum.get(), FFTW_ESTIMATE));
    const FftwHandles::Plan inversePlan(
        fftwf_plan_dft_c2r_2d(rows, columns, product.get(), result.get(), FFTW_ESTIMATE));
    fftwf_execute(kernelPlan.get());
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            imageGrid[static_cast<size_t>(i) * columns + j] = image(i, j);
        }
    }
    fftwf_execute(imagePlan.get());
    for (size_t k = 0; k < complexSize; ++k) {
        const float x = imageSpectrum[k][0], y = imageSpectrum[k][1];
        const float u = kernelSpectrum[k][0], w = kernelSpectrum[k][1];
        product[k][0] = x * u - y * w;
        product[k][1] = x * w + y * u;
    }
    fftwf_execute(inversePlan.get());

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

struct Shape {
    arma::uword imageRows, imageColumns, kernelRows, kernelColumns;
};

// Multiples of the copies' bands (8 and 32 rows) and 4-column steps and every kind of
// remainder; outputs of 4 MiB and more are streamed when their rows are a multiple of 4, and
// only then: 1025 x 1024 is just over 4 MiB with a row count that is not. A half spectrum of
// odd size leaves its last product to the scalar loop, which the 5 x 4 grid of a 4 x 3 image
// (15 products) shows in its outputs for its seeds (21 and 22).
const Shape kShapes[] = {{2, 2, 2, 2},       {5, 7, 3, 3},     {16, 16, 4, 4},
                         {37, 53, 8, 5},     {64, 64, 64, 64}, {129, 130, 17, 16},
                         {300, 257, 20, 20}, {33, 200, 2, 31}, {1024, 1024, 4, 3},
                         {1022, 1024, 4, 4}, {4, 3, 2, 2},     {1025, 1024, 2, 4}};

// One shape per test, so that ctest runs them side by side; each shape keeps the seeds (its
// index's pair) that it had when they were drawn in turn.
class ConvolverReference : public testing::TestWithParam<std::size_t> {};

TEST_P(ConvolverReference, MatchesThePlainAlgorithmBitForBit) {
    const Shape& shape = kShapes[GetParam()];
    unsigned int seed = 1 + 2 * static_cast<unsigned int>(GetParam());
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
    const std::vector<double> thresholds = {
        0.0,   middle, std::nextafter(middle, HUGE_VAL),        0.5, 1e300,
        1e-50, -1.0,   std::numeric_limits<double>::quiet_NaN()};
    for (double threshold : thresholds) {
        std::ostringstream trace;
        trace << shape.imageRows << " x " << shape.imageColumns << " image, "
              << shape.kernelRows << " x " << shape.kernelColumns << " kernel, threshold "
              << std::setprecision(17) << threshold;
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

INSTANTIATE_TEST_SUITE_P(EveryShape, ConvolverReference,
                         testing::Range(std::size_t{0}, std::size(kShapes)),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             const Shape& shape = kShapes[info.param];
                             return std::to_string(shape.imageRows) + "x" +
                                    std::to_string(shape.imageColumns) + "_kernel" +
                                    std::to_string(shape.kernelRows) + "x" +
                                    std::to_string(shape.kernelColumns);
                         });

}  // namespace convolver_test
