// Polynomials: the term order of the two-variable polynomial term by term, the coefficient
// count and degree checks with their messages, and the one-variable polynomial's use of only
// the coefficients it holds.
#include "Exceptions.h"
#include "Polynomial1D.h"
#include "Polynomial2D.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace polynomial_test {

constexpr double kExact = 0.0;

TEST(PolynomialEvaluation, OneVariableUsesOnlyCoefficientsUpToItsDegree) {
    struct Case {
        int degree;
        std::vector<double> coefficients;
        double x;
        double expected;
    };
    const Case cases[] = {
        {0, {42.3, 1e6, 1e6}, 7.0, 42.3},       // degree 0 reads c[0] only
        {1, {1.0, 2.0, 1e6}, 3.0, 7.0},         // extra coefficients are ignored
        {3, {1.0, -2.0, 0.5, 0.25}, 2.0, 1.0},  // 1 - 4 + 2 + 2
        {3, {1.0, 2.0}, 2.0, 5.0},              // degree beyond the list: what it holds
        {2, {}, 2.0, 0.0},                      // nothing held: the zero polynomial
        {-1, {4.0, 5.0}, 2.0, 4.0},             // a negative degree is the constant term
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("degree " + std::to_string(c.degree) + ", " +
                     std::to_string(c.coefficients.size()) + " coefficients");
        const Polynomial1D p(c.degree, c.coefficients);
        EXPECT_DOUBLE_EQ(c.expected, p(c.x));
    }
}

TEST(PolynomialEvaluation, OneVariableCopiesAndAssignsWholePolynomials) {
    Polynomial1D p;
    const Polynomial1D q(2, {1.0, 0.0, 1.0});
    p = q;
    EXPECT_NEAR(10.0, p(3.0), kExact);

    Polynomial1D copy(p);
    p = Polynomial1D();
    EXPECT_NEAR(10.0, copy(3.0), kExact);
    EXPECT_NEAR(1.0, p(3.0), kExact);
}

// Each coefficient alone, at (x, y) = (2, 3), gives the value of its own term.
TEST(PolynomialEvaluation, TwoVariableTermOrder) {
    const double x = 2.0;
    const double y = 3.0;
    const std::vector<std::vector<double>> termValues = {
        {1},                             // 1
        {1, x, y},                       // 1, x, y
        {1, x, x * x, y, y * y, x * y},  // ..., x y
        {1, x, x * x, x * x * x, y, y * y, y * y * y, x * y, x * y * y, x * x * y},
    };
    for (int degree = 0; degree <= 3; ++degree) {
        const std::vector<double>& terms = termValues[degree];
        for (std::size_t index = 0; index < terms.size(); ++index) {
            SCOPED_TRACE("degree " + std::to_string(degree) + ", coefficient " +
                         std::to_string(index));
            std::vector<double> coefficients(terms.size(), 0.0);
            coefficients[index] = 1.0;
            const Polynomial2D p(degree, coefficients);
            EXPECT_NEAR(terms[index], p(x, y), kExact);
        }
    }
}

TEST(PolynomialConstruction, TwoVariableNeedsTheExactCoefficientCount) {
    const std::size_t expectedCounts[] = {1, 3, 6, 10};
    for (int degree = 0; degree <= 3; ++degree) {
        const std::size_t count = expectedCounts[degree];
        SCOPED_TRACE("degree " + std::to_string(degree));
        EXPECT_NO_THROW(Polynomial2D(degree, std::vector<double>(count, 1.0)));
        EXPECT_THROW(Polynomial2D(degree, std::vector<double>(count - 1, 1.0)),
                     IllegalArgumentException);
        EXPECT_THROW(Polynomial2D(degree, std::vector<double>(count + 1, 1.0)),
                     IllegalArgumentException);
    }
}

TEST(PolynomialConstruction, TwoVariableCountMessage) {
    try {
        Polynomial2D p(2, std::vector<double>(15, 0.0));
        FAIL() << "no exception for 15 coefficients of degree 2";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(
            "Polynomial2D::Constructor: Expected 6 coefficients for degree 2, got 15 coefficients.",
            e.what());
    }
}

// The degree limit is checked before the count, whatever the count.
TEST(PolynomialConstruction, TwoVariableDegreeLimit) {
    for (const std::size_t count : {0, 10, 15, 21}) {
        SCOPED_TRACE(std::to_string(count) + " coefficients");
        try {
            Polynomial2D p(4, std::vector<double>(count, 0.0));
            ADD_FAILURE() << "no exception for degree 4";
        } catch (const UnsupportedException& e) {
            EXPECT_STREQ(
                "Polynomial2D::Constructor: Evaluation of a 2D polynomial of degree > 3 is not yet "
                "supported.",
                e.what());
        }
    }
}

TEST(PolynomialConstruction, TwoVariableRefusesNegativeDegree) {
    for (const std::size_t count : {0, 1}) {
        SCOPED_TRACE(std::to_string(count) + " coefficients");
        EXPECT_THROW(Polynomial2D(-1, std::vector<double>(count, 0.0)), IllegalArgumentException);
    }
}

}  // namespace polynomial_test
