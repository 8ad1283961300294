#pragma once

// Evaluation and construction rules of Polynomial1D and Polynomial2D.
#include "Exceptions.h"
#include "Polynomial1D.h"
#include "Polynomial2D.h"
#include "TestLog.h"

#include <gtest/gtest.h>

constexpr double kPolynomialTolerance = 0.00001;

TEST(Polynomial1DTest, defaultConstructor) {
    logRunningTest();

    Polynomial1D p = Polynomial1D();

    EXPECT_NEAR(1.0, p(42), kPolynomialTolerance);
    EXPECT_NEAR(1.0, p(-42), kPolynomialTolerance);
}

TEST(Polynomial1DTest, EvaluationDeg0) {
    logRunningTest();

    // A constant: the argument is never used.
    int degree = 0;
    std::vector<double> coefficients = {42.3};
    Polynomial1D p = Polynomial1D(degree, coefficients);

    EXPECT_NEAR(42.30, p(23.0), kPolynomialTolerance);
}

TEST(Polynomial1DTest, EvaluationDeg1) {
    logRunningTest();

    // 42.3 + 16.7 x
    int degree = 1;
    std::vector<double> coefficients = {42.3, 16.7};
    Polynomial1D p = Polynomial1D(degree, coefficients);

    EXPECT_NEAR(42.30, p(0.0), kPolynomialTolerance);
    EXPECT_NEAR(426.40, p(23.0), kPolynomialTolerance);
    EXPECT_NEAR(-341.80, p(-23.0), kPolynomialTolerance);
}

TEST(Polynomial1DTest, EvaluationDeg2) {
    logRunningTest();

    // 42.3 + 16.7 x + 0.02554 x^2
    int degree = 2;
    std::vector<double> coefficients = {42.3, 16.7, 0.02554};
    Polynomial1D p = Polynomial1D(degree, coefficients);

    EXPECT_NEAR(42.30000, p(0.0), kPolynomialTolerance);
    EXPECT_NEAR(439.91066, p(23.0), kPolynomialTolerance);
    EXPECT_NEAR(-328.28934, p(-23.0), kPolynomialTolerance);
}

TEST(Polynomial2DTest, defaultConstructor) {
    logRunningTest();

    Polynomial2D p = Polynomial2D();

    EXPECT_NEAR(1.0, p(1.0, 1.0), kPolynomialTolerance);
    EXPECT_NEAR(1.0, p(42.0, 23.0), kPolynomialTolerance);
}

TEST(Polynomial2DTest, EvaluationDeg1) {
    logRunningTest();

    // 0.5 + 3 x + 2.5 y
    int degree = 1;
    std::vector<double> coefficients = {0.5, 3.0, 2.5};
    Polynomial2D p = Polynomial2D(degree, coefficients);

    EXPECT_NEAR(6.0, p(1, 1), kPolynomialTolerance);
    EXPECT_NEAR(55.5, p(10, 10), kPolynomialTolerance);
}

TEST(Polynomial2DTest, EvaluationDeg2) {
    logRunningTest();

    int degree = 2;
    std::vector<double> coefficients = {
        0.609105776591,    // 1
        4.07897153594,     // x
        0.0262060627497,   // x^2
        -0.0922743981284,  // y
        0.00485527246587,  // y^2
        0.00920092300214,  // x y
    };
    Polynomial2D p = Polynomial2D(degree, coefficients);

    EXPECT_NEAR(4.6360651726, p(1, 1), kPolynomialTolerance);
    EXPECT_NEAR(8.7435490851, p(2, 2), kPolynomialTolerance);
    EXPECT_NEAR(21.5491479211, p(5, 5), kPolynomialTolerance);
    EXPECT_NEAR(44.5023029764, p(10, 10), kPolynomialTolerance);
    EXPECT_NEAR(85.4146259196, p(18, 18), kPolynomialTolerance);
}

TEST(Polynomial2DTest, EvaluationDeg3) {
    logRunningTest();

    // On the diagonal x = y the last two terms are equal, so their order is not probed here.
    int degree = 3;
    std::vector<double> coefficients = {
        -0.0805112828134,   // 1
        4.34991909425,      // x
        -0.00540040725843,  // x^2
        0.00112767910467,   // x^3
        0.0236240922537,    // y
        -0.00237537065657,  // y^2
        7.24631958452e-05,  // y^3
        -0.00366561903111,  // x y
        0.000586015203847,  // x y^2
        0.000128792686889,  // x^2 y
    };
    Polynomial2D p = Polynomial2D(degree, coefficients);

    EXPECT_NEAR(4.2835054569, p(1, 1), kPolynomialTolerance);
    EXPECT_NEAR(8.6361291039, p(2, 2), kPolynomialTolerance);
    EXPECT_NEAR(21.7405384999, p(5, 5), kPolynomialTolerance);
    EXPECT_NEAR(44.4257310788, p(10, 10), kPolynomialTolerance);
    EXPECT_NEAR(86.1042429791, p(18, 18), kPolynomialTolerance);
}

TEST(Polynomial2DTest, EvaluationDeg4) {
    logRunningTest();

    // Fifteen coefficients: too many for degree 2, and the count degree 4 would need. The degree
    // limit is checked before the count.
    std::vector<double> coeff(15, 0.0);

    ASSERT_THROW(Polynomial2D p = Polynomial2D(2, coeff), IllegalArgumentException);
    ASSERT_THROW(Polynomial2D p = Polynomial2D(4, coeff), UnsupportedException);
}
