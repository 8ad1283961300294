// Rebinning keeps rows as rows and columns as columns, and drops exactly the blocks that reach past
// the padded image. Symmetric inputs and sums cannot show a transposed result or a block that is
// one element too long, so these cases use a ramp and a block that ends on the padded edge.
#include "ArrayOperations.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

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

}  // namespace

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
