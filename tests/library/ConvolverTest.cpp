// Behaviour of the FFT convolver: agreement with the direct sum, the kernel's centre, the
// threshold rule, every failure and its message, and set-up replacement.
#include "Convolver.h"

#include "Exceptions.h"
#include "Logger.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>

namespace {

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

bool identical(const arma::Mat<float>& a, const arma::Mat<float>& b) {
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
           std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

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
