// Array operations: the printer's exact text, rotations against exact index maps (square and
// non-square, both samplings), the conservation of block sums over grids of sizes and centres,
// and every refused argument with its message.
#include "ArrayOperations.h"
#include "Exceptions.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace array_operations_test {

constexpr double kPi = 3.141592653589793;
constexpr double kRotationTolerance = 1e-5;         // relative to values of order 1
constexpr double kSumTolerance = 1e-5;              // relative, single-precision block sums
constexpr double kInterpolatedRowTolerance = 1e-4;  // [pixels], of the bilinear turn of a ramp

arma::Mat<float> randomImage(arma::uword rows, arma::uword columns, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> distribution(0.0f, 1.0f);
    arma::Mat<float> image(rows, columns);
    for (arma::uword j = 0; j < columns; ++j) {
        for (arma::uword i = 0; i < rows; ++i) {
            image(i, j) = distribution(engine);
        }
    }
    return image;
}

double sumInDouble(const arma::Mat<float>& image) {
    return arma::accu(arma::conv_to<arma::mat>::from(image));
}

using Rotation = arma::Mat<float> (*)(arma::Mat<float>, double);

struct NamedRotation {
    const char* name;
    Rotation rotate;
};

const NamedRotation kRotations[] = {
    {"bilinear", &ArrayOperations::rotateArrayBilinear},
    {"nearest neighbour", &ArrayOperations::rotateArrayNearestNeighbor},
};

template <typename Exception>
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(ArrayPrinting, WritesTitleRowsAndSum) {
    struct Case {
        arma::Mat<float> image;
        std::string title;
        std::string expected;
    };
    const Case cases[] = {
        {arma::Mat<float>{{1.0f, 2.5f}}, "T", "T\n1.0000 2.5000 \nSum = 3.5000\n"},
        {arma::Mat<float>{{1, 2}, {3, -4}}, "",
         "\n1.0000 2.0000 \n3.0000 -4.0000 \nSum = 2.0000\n"},
        {arma::Mat<float>(), "empty", "empty\nSum = 0.0000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("title \"" + c.title + "\"");
        testing::internal::CaptureStdout();
        ArrayOperations::printArray(c.image, c.title);
        EXPECT_EQ(c.expected, testing::internal::GetCapturedStdout());
    }
}

// Quarter and half turns of square images of odd and even size are exact index maps:
// quarter: result(i, j) = source(N - 1 - j, i); half: result(i, j) = source(N - 1 - i, N - 1 - j).
TEST(ArrayRotation, QuarterAndHalfTurnsPermuteSquareImages) {
    for (const NamedRotation& rotation : kRotations) {
        for (const arma::uword n : {1, 2, 5, 8, 19}) {
            SCOPED_TRACE(std::string(rotation.name) + ", N = " + std::to_string(n));
            const arma::Mat<float> source = randomImage(n, n, 17 + n);
            const arma::Mat<float> quarter = rotation.rotate(source, kPi / 2);
            const arma::Mat<float> half = rotation.rotate(source, kPi);
            ASSERT_EQ(n, quarter.n_rows);
            ASSERT_EQ(n, quarter.n_cols);
            for (arma::uword i = 0; i < n; ++i) {
                for (arma::uword j = 0; j < n; ++j) {
                    EXPECT_NEAR(source(n - 1 - j, i), quarter(i, j), kRotationTolerance);
                    EXPECT_NEAR(source(n - 1 - i, n - 1 - j), half(i, j), kRotationTolerance);
                }
            }
        }
    }
}

// Non-square images turn about (rows / 2, columns / 2): no turn gives the image back and a
// half turn maps it onto itself reversed.
TEST(ArrayRotation, NonSquareImagesTurnAboutTheirCentre) {
    for (const NamedRotation& rotation : kRotations) {
        for (const auto& shape : {std::make_pair(3u, 7u), std::make_pair(8u, 5u)}) {
            SCOPED_TRACE(std::string(rotation.name) + ", " + std::to_string(shape.first) + " x " +
                         std::to_string(shape.second));
            const arma::Mat<float> source = randomImage(shape.first, shape.second, 5);
            const arma::Mat<float> same = rotation.rotate(source, 0.0);
            const arma::Mat<float> half = rotation.rotate(source, kPi);
            ASSERT_EQ(source.n_rows, half.n_rows);
            ASSERT_EQ(source.n_cols, half.n_cols);
            EXPECT_TRUE(arma::approx_equal(source, same, "absdiff", 0.0f));
            EXPECT_TRUE(arma::approx_equal(arma::fliplr(arma::flipud(source)), half, "absdiff",
                                           static_cast<float>(kRotationTolerance)));
        }
    }
}

// A bilinear turn samples between elements: a linear ramp along the rows stays a linear ramp,
// turned, inside the disc that the turned image covers.
TEST(ArrayRotation, BilinearTurnKeepsLinearRamps) {
    const arma::uword n = 21;
    const double angle = 0.3;
    arma::Mat<float> ramp(n, n);
    for (arma::uword i = 0; i < n; ++i) {
        ramp.row(i).fill(static_cast<float>(i));
    }
    const arma::Mat<float> turned = ArrayOperations::rotateArrayBilinear(ramp, angle);
    const double centre = n / 2.0;
    for (arma::uword i = 0; i < n; ++i) {
        for (arma::uword j = 0; j < n; ++j) {
            const double u = i + 0.5 - centre;
            const double v = j + 0.5 - centre;
            if (u * u + v * v > (centre - 2) * (centre - 2)) {
                continue;
            }
            const double sourceRow = std::cos(angle) * u - std::sin(angle) * v + centre - 0.5;
            EXPECT_NEAR(sourceRow, turned(i, j), kInterpolatedRowTolerance)
                << "at (" << i << ", " << j << ")";
        }
    }
}

TEST(ArrayRotation, RotateArrayIsTheBilinearOne) {
    const arma::Mat<float> source = randomImage(9, 9, 3);
    EXPECT_TRUE(arma::approx_equal(ArrayOperations::rotateArrayBilinear(source, 0.7),
                                   ArrayOperations::rotateArray(source, 0.7), "absdiff", 0.0f));
}

// Block sums keep the total, for every block size that divides the image.
TEST(ArrayRebinning, BlockSumsConserveTheTotal) {
    for (const arma::uword size : {1, 6, 12, 30}) {
        const arma::Mat<float> image = randomImage(size, size, 100 + size);
        for (unsigned newSize = 1; newSize <= size; ++newSize) {
            if (size % newSize != 0) {
                continue;
            }
            SCOPED_TRACE(std::to_string(size) + " to " + std::to_string(newSize));
            const arma::Mat<float> rebinned = ArrayOperations::rebin(image, newSize, newSize);
            ASSERT_EQ(newSize, rebinned.n_rows);
            ASSERT_EQ(newSize, rebinned.n_cols);
            EXPECT_NEAR(sumInDouble(image), sumInDouble(rebinned),
                        kSumTolerance * sumInDouble(image));
            const arma::uword k = size / newSize;
            EXPECT_NEAR(sumInDouble(image.submat(0, 0, k - 1, k - 1)), rebinned(0, 0),
                        kSumTolerance * k * k);
        }
    }
}

TEST(ArrayRebinning, RefusedBlockArgumentsAndTheirMessages) {
    const std::string prefix = "ArrayOperations.rebin: ";
    const arma::Mat<float> square(15, 15, arma::fill::ones);
    const arma::Mat<float> narrow(10, 4, arma::fill::ones);
    struct Case {
        const char* what;
        const arma::Mat<float>& image;
        unsigned rows;
        unsigned columns;
        std::string message;  // empty: any message
    };
    const Case cases[] = {
        {"not square", square, 3, 5,
         prefix + "rebinning currently only implemented for a square array, n_rows_new should "
                  "equal n_cols_new."},
        {"larger than the image", square, 16, 16,
         prefix + "rebinning currently only implemented to smaller dimensions."},
        {"not a divisor", square, 4, 4,
         prefix + "new dimensions must be a integer fraction of original dimensions."},
        {"zero size", square, 0, 0, ""},
        {"too few columns", narrow, 5, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = messageOf<IllegalArgumentException>(
            [&c] { ArrayOperations::rebin(c.image, c.rows, c.columns); });
        if (c.message.empty()) {
            EXPECT_NE("(nothing thrown)", message);
        } else {
            EXPECT_EQ(c.message, message);
        }
    }
}

// The last block row and column would reach beyond the padded image (1027 elements) and are
// dropped with the diagonal element they hold.
TEST(ArrayCentredRebinning, DropsBlocksBeyondThePaddedImage) {
    const arma::Mat<float> identity(1024, 1024, arma::fill::eye);
    const arma::Mat<float> rebinned = ArrayOperations::rebin(identity, 128, 1, 512, 512);
    ASSERT_EQ(9u, rebinned.n_rows);
    ASSERT_EQ(9u, rebinned.n_cols);
    EXPECT_EQ(1023.0f, arma::accu(rebinned));
    EXPECT_EQ(0.0f, arma::accu(arma::abs(rebinned.row(8))));
    EXPECT_EQ(0.0f, arma::accu(arma::abs(rebinned.col(8))));
    EXPECT_EQ(127.0f, rebinned(0, 0));
    EXPECT_EQ(128.0f, rebinned(7, 7));
}

// With equal resolutions the result is the padded image: odd, with the chosen element in the
// middle and nothing lost. With a factor 3 the padded size is always a multiple of 3, so no
// block is dropped and the total is kept too.
TEST(ArrayCentredRebinning, PadsAroundTheCentreAndKeepsTheTotal) {
    struct Shape {
        arma::uword rows, columns;
    };
    for (const Shape shape : {Shape{9, 9}, Shape{10, 10}, Shape{6, 9}, Shape{11, 4}}) {
        const arma::Mat<float> image = randomImage(shape.rows, shape.columns, 7);
        for (unsigned cr = 0; cr < shape.rows; cr += 2) {
            for (unsigned cc = 0; cc < shape.columns; cc += 3) {
                SCOPED_TRACE(std::to_string(shape.rows) + " x " + std::to_string(shape.columns) +
                             ", centre (" + std::to_string(cr) + ", " + std::to_string(cc) + ")");
                const arma::Mat<float> padded = ArrayOperations::rebin(image, 3, 3, cr, cc);
                ASSERT_EQ(padded.n_rows, padded.n_cols);
                ASSERT_EQ(1u, padded.n_rows % 2);
                const arma::uword h = padded.n_rows / 2;
                EXPECT_EQ(image(cr, cc), padded(h, h));
                EXPECT_NEAR(sumInDouble(image), sumInDouble(padded), kSumTolerance);

                const arma::Mat<float> binned = ArrayOperations::rebin(image, 3, 1, cr, cc);
                ASSERT_EQ(padded.n_rows / 3 + (padded.n_rows / 3 + 1) % 2, binned.n_rows);
                EXPECT_NEAR(sumInDouble(image), sumInDouble(binned),
                            kSumTolerance * sumInDouble(image));
            }
        }
    }
}

TEST(ArrayCentredRebinning, RefusedArgumentsAndTheirMessages) {
    const arma::Mat<float> image(6, 9, arma::fill::ones);

    EXPECT_EQ(
        "ArrayOperations.rebin: Rebinning is only supported to smaller dimensions, i.e. "
        "targetResolution (2), must be smaller than sourceResolution (1).\n",
        messageOf<UnsupportedException>([&] { ArrayOperations::rebin(image, 1, 2, 2, 3); }));

    struct Case {
        const char* what;
        unsigned source, target, row, column;
    };
    const Case cases[] = {
        {"zero source resolution", 0, 1, 2, 3},
        {"zero target resolution", 3, 0, 2, 3},
        {"row outside", 3, 1, 6, 3},
        {"column outside", 3, 1, 2, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE("(nothing thrown)", messageOf<IllegalArgumentException>([&] {
                      ArrayOperations::rebin(image, c.source, c.target, c.row, c.column);
                  }));
    }
    EXPECT_THROW(ArrayOperations::rebin(arma::Mat<float>(), 1, 1, 0, 0), IllegalArgumentException);
}

// Rebinning keeps rows as rows and columns as columns, and drops exactly the blocks that reach past
// the padded image. Symmetric inputs and sums cannot show a transposed result or a block that is
// one element too long, so these cases use a ramp and a block that ends on the padded edge.

// image(i, j) = i + 10 j: every block sum tells its block row from its block column.
arma::Mat<float> ramp(arma::uword size) {
    arma::Mat<float> image(size, size);
    for (arma::uword i = 0; i < size; ++i) {
        for (arma::uword j = 0; j < size; ++j) {
            image(i, j) = static_cast<float>(i + 10 * j);
        }
    }
    return image;
}

TEST(ArrayRebinningOrientation, BothFormsKeepRowsAndColumnsOfARamp) {
    const arma::Mat<float> image = ramp(9);
    struct Case {
        const char* name;
        std::function<arma::Mat<float>()> rebin;
        arma::uword size;
        std::function<float(arma::uword, arma::uword)> expected;  // exact: sums of whole numbers
    };
    // A 3 x 3 block at block row I and column J sums 3 (3I + 3I+1 + 3I+2) + 30 (3J + ...).
    const auto blockSum = [](arma::uword I, arma::uword J) {
        return static_cast<float>(27 * I + 270 * J + 99);
    };
    const Case cases[] = {
        {"block sums to 3 x 3", [&] { return ArrayOperations::rebin(image, 3, 3); }, 3, blockSum},
        {"centred on (4, 4), resolution 3 to 1",
         [&] { return ArrayOperations::rebin(image, 3, 1, 4, 4); }, 3, blockSum},
        // Centre (2, 6): half-size 7, padded to 13 x 13 with image(r, c) at (r + 4, c).
        {"centred on (2, 6), resolution 1 to 1",
         [&] { return ArrayOperations::rebin(image, 1, 1, 2, 6); }, 13,
         [](arma::uword R, arma::uword C) {
             return (R >= 4 && C <= 8) ? static_cast<float>(R - 4 + 10 * C) : 0.0f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const arma::Mat<float> result = c.rebin();
        ASSERT_EQ(c.size, result.n_rows);
        ASSERT_EQ(c.size, result.n_cols);
        for (arma::uword i = 0; i < c.size; ++i) {
            for (arma::uword j = 0; j < c.size; ++j) {
                EXPECT_EQ(c.expected(i, j), result(i, j)) << "at (" << i << ", " << j << ")";
            }
        }
    }
}

TEST(ArrayRebinningOrientation, BlockEndingOnThePaddedEdgeIsDropped) {
    // A 4 x 4 image of ones centred on (0, 0) pads to 9 x 9 with the image at rows and columns 4
    // to 7. Resolution 2 to 1 gives 9 / 2 = 4 blocks, made odd: 5. The fifth block row and column
    // would end at index 9, one past the padded image, and stay 0.
    const arma::Mat<float> image(4, 4, arma::fill::ones);
    const arma::Mat<float> result = ArrayOperations::rebin(image, 2, 1, 0, 0);
    arma::Mat<float> expected(5, 5, arma::fill::zeros);
    expected.submat(2, 2, 3, 3).fill(4.0f);
    ASSERT_EQ(5u, result.n_rows);
    ASSERT_EQ(5u, result.n_cols);
    EXPECT_TRUE(arma::all(arma::vectorise(expected == result))) << result;
}

}  // namespace array_operations_test
