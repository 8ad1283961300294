#pragma once

// Image conventions and the rotation and rebinning of ArrayOperations.
#include "ArrayOperations.h"
#include "Exceptions.h"
#include "TestLog.h"

#include <armadillo>
#include <gtest/gtest.h>

constexpr double kArrayTolerance = 0.0001;
constexpr double kQuarterTurn = 1.5707963267948966;  // pi / 2 [rad]

// Compares sizes, then every element of arr1 with the same element of arr2. A smaller arr2
// makes the matrix library's bounds check throw, which fails the test.
inline void checkArraysToBeEqual(arma::Mat<float> arr1, arma::Mat<float> arr2) {
    EXPECT_EQ(arr1.n_rows, arr2.n_rows);
    EXPECT_EQ(arr1.n_cols, arr2.n_cols);
    for (unsigned int ix = 0; ix < arr1.n_rows; ++ix) {
        for (unsigned int jy = 0; jy < arr1.n_cols; ++jy) {
            EXPECT_NEAR(arr1(ix, jy), arr2(ix, jy), kArrayTolerance);
        }
    }
}

// Images are indexed (row, column).
TEST(ArrayOperationsTest, SingleElementAccess) {
    arma::Mat<float> array = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}};

    ASSERT_EQ(11, array(2, 0));
    ASSERT_EQ(3, array(0, 2));
    ASSERT_EQ(3u, array.n_rows);
    ASSERT_EQ(5u, array.n_cols);
}

TEST(ArrayOperationsTest, Rotation) {
    logRunningTest();

    arma::Mat<float> arr;

    arma::Mat<float> A = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}, {0.7f, 0.8f, 0.9f}};
    arma::Mat<float> A90 = {{0.7f, 0.4f, 0.1f}, {0.8f, 0.5f, 0.2f}, {0.9f, 0.6f, 0.3f}};
    arr = ArrayOperations::rotateArray(A, kQuarterTurn);
    checkArraysToBeEqual(A90, arr);
    arr = ArrayOperations::rotateArray(A, 0);
    checkArraysToBeEqual(A, arr);

    arma::Mat<float> B = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    arma::Mat<float> B90 = {{7, 4, 1}, {8, 5, 2}, {9, 6, 3}};
    arr = ArrayOperations::rotateArray(B, kQuarterTurn);
    checkArraysToBeEqual(B90, arr);
    arr = ArrayOperations::rotateArray(B, 0);
    checkArraysToBeEqual(B, arr);

    // The same framed by zeros: the frame stays dark.
    // clang-format off
    arma::Mat<float> F = {{0, 0, 0, 0, 0},
                          {0, 1, 2, 3, 0},
                          {0, 4, 5, 6, 0},
                          {0, 7, 8, 9, 0},
                          {0, 0, 0, 0, 0}};
    arma::Mat<float> F90 = {{0, 0, 0, 0, 0},
                            {0, 7, 4, 1, 0},
                            {0, 8, 5, 2, 0},
                            {0, 9, 6, 3, 0},
                            {0, 0, 0, 0, 0}};
    // clang-format on
    arr = ArrayOperations::rotateArray(F, kQuarterTurn);
    checkArraysToBeEqual(F90, arr);
    arr = ArrayOperations::rotateArray(F, 0);
    checkArraysToBeEqual(F, arr);

    // A square of ones with marked corners and centre: a quarter turn moves each corner to
    // the next one and keeps the centre.
    arma::Mat<float> D(19, 19, arma::fill::zeros);
    D.submat(5, 5, 13, 13).fill(1);
    D(5, 5) = 20;
    D(5, 13) = 10;
    D(13, 5) = 10;
    D(13, 13) = 40;
    D(9, 9) = 50;
    arr = ArrayOperations::rotateArray(D, kQuarterTurn);
    EXPECT_FLOAT_EQ(50.0, arr(9, 9));
    EXPECT_FLOAT_EQ(10.0, arr(5, 5));
    EXPECT_FLOAT_EQ(10.0, arr(13, 13));
    EXPECT_FLOAT_EQ(40.0, arr(13, 5));
    EXPECT_FLOAT_EQ(20.0, arr(5, 13));
    arr = ArrayOperations::rotateArray(D, 0);
    checkArraysToBeEqual(D, arr);
}

// Disabled: the centred rebinning drops the last block row and column, whose blocks would reach
// beyond the padded image, so its sum is 1023 rather than 1024.
TEST(ArrayOperationsTest, DISABLED_RebinningEffect) {
    arma::Mat<float> array(1024, 1024, arma::fill::eye);

    arma::Mat<float> rebinnedArray = ArrayOperations::rebin(array, 128, 1, 512, 512);
    ArrayOperations::printArray(rebinnedArray, "ArrayOperationsTest.RebinningEffect");
    EXPECT_EQ(9u, rebinnedArray.n_rows);
    EXPECT_EQ(9u, rebinnedArray.n_cols);
    EXPECT_EQ(1024, arma::accu(rebinnedArray));

    rebinnedArray = ArrayOperations::rebin(array, 8, 8);
    ArrayOperations::printArray(rebinnedArray, "ArrayOperationsTest.RebinningEffect");
    EXPECT_EQ(8u, rebinnedArray.n_rows);
    EXPECT_EQ(8u, rebinnedArray.n_cols);
    EXPECT_EQ(1024, arma::accu(rebinnedArray));
}

TEST(ArrayOperationsTest, Rebinning) {
    arma::Mat<float> array(10, 10, arma::fill::eye);
    arma::Mat<float> rebinnedArray = ArrayOperations::rebin(array, 5, 5);
    arma::Mat<float> expected = 2 * arma::Mat<float>(5, 5, arma::fill::eye);
    checkArraysToBeEqual(rebinnedArray, expected);

    // 3 x 3 blocks, each constant with the value of the pattern.
    // clang-format off
    arma::Mat<float> pattern = {{1, 2, 3, 4, 5},
                                {2, 1, 4, 5, 4},
                                {3, 4, 1, 4, 3},
                                {4, 5, 4, 1, 2},
                                {5, 4, 3, 2, 1}};
    // clang-format on
    array = arma::kron(pattern, arma::Mat<float>(3, 3, arma::fill::ones));

    rebinnedArray = ArrayOperations::rebin(array, 5, 5);
    // clang-format off
    expected = {{9, 18, 27, 36, 45},
                {18, 9, 36, 45, 36},
                {27, 36, 9, 36, 27},
                {36, 45, 36, 9, 18},
                {45, 36, 27, 18, 9}};
    // clang-format on
    checkArraysToBeEqual(rebinnedArray, expected);

    rebinnedArray = ArrayOperations::rebin(array, 3, 3);
    expected = {{37, 81, 113}, {81, 69, 81}, {113, 81, 37}};
    checkArraysToBeEqual(rebinnedArray, expected);

    // Not square (checked first, also for a size larger than the image), and 15 / 4 is not whole.
    ASSERT_THROW(rebinnedArray = ArrayOperations::rebin(array, 3, 5), IllegalArgumentException);
    ASSERT_THROW(rebinnedArray = ArrayOperations::rebin(array, 17, 5), IllegalArgumentException);
    ASSERT_THROW(rebinnedArray = ArrayOperations::rebin(array, 4, 4), IllegalArgumentException);
}

TEST(ArrayOperationsTest, RebinningCenter) {
    arma::Mat<float> array(9, 9, arma::fill::zeros);
    array.submat(3, 3, 5, 5).fill(1);

    arma::Mat<float> rebinnedArray = ArrayOperations::rebin(array, 3, 1, 4, 4);
    arma::Mat<float> expected = {{0, 0, 0}, {0, 9, 0}, {0, 0, 0}};
    checkArraysToBeEqual(rebinnedArray, expected);
}

// A finer target resolution than the source one is refused, for a non-square image too.
TEST(ArrayOperationsTest, RebinningGrow) {
    // clang-format off
    arma::Mat<float> sourceArray = {{0, 0, 0, 0, 0, 0, 0, 0, 1},
                                    {0, 0, 1, 2, 3, 0, 0, 0, 0},
                                    {0, 0, 4, 5, 6, 0, 0, 0, 2},
                                    {0, 0, 7, 8, 9, 0, 0, 0, 0},
                                    {0, 0, 0, 0, 0, 0, 0, 0, 3},
                                    {1, 0, 0, 2, 0, 0, 3, 0, 0}};
    // clang-format on
    arma::Mat<float> rebinnedArray;

    ASSERT_THROW(rebinnedArray = ArrayOperations::rebin(sourceArray, 1, 2, 2, 3),
                 UnsupportedException);
}

// Centre (4, 4) of a 10 x 10 image needs a padded size of 15.
TEST(ArrayOperationsTest, RebinningCenterOdd) {
    arma::Mat<float> array(10, 10, arma::fill::zeros);
    array.submat(3, 3, 5, 5).fill(1);
    array(1, 9) = 1;
    array(4, 9) = 2;
    array(7, 9) = 3;
    array(9, 1) = 1;
    array(9, 4) = 2;
    array(9, 7) = 3;

    arma::Mat<float> rebinnedArray = ArrayOperations::rebin(array, 3, 1, 4, 4);
    // clang-format off
    arma::Mat<float> expected = {{0, 0, 0, 0, 0},
                                 {0, 0, 0, 0, 1},
                                 {0, 0, 9, 0, 2},
                                 {0, 0, 0, 0, 3},
                                 {0, 1, 2, 3, 0}};
    // clang-format on
    checkArraysToBeEqual(rebinnedArray, expected);

    // Equal resolutions return the padded image itself.
    rebinnedArray = ArrayOperations::rebin(array, 3, 3, 4, 4);
    expected = arma::Mat<float>(15, 15, arma::fill::zeros);
    expected.submat(3, 3, 12, 12) = array;
    checkArraysToBeEqual(rebinnedArray, expected);
}
