/*
 * Evaluates a polynomial in x and y of degree 0 to 3 from a flat coefficient list that the
 * constructor checks once. operator() then indexes that list by the degree and does no bounds
 * checks of its own.
 */
#include "Polynomial2D.h"

#include "Exceptions.h"

#include <string>

Polynomial2D::Polynomial2D() : degree(0), coefficients{1.0} {}

Polynomial2D::Polynomial2D(int degree, std::vector<double> coefficients) : degree(degree) {
    if (degree > 3) {
        throw UnsupportedException(
            "Polynomial2D::Constructor: Evaluation of a 2D polynomial of degree > 3 is not yet "
            "supported.");
    }
    if (degree < 0) {
        throw IllegalArgumentException("Polynomial2D::Constructor: Degree " +
                                       std::to_string(degree) + " is negative.");
    }

    // Counts the monomials of total degree up to n: degree 2 expects 3 * 4 / 2 = 6 coefficients,
    // degree 3 expects 10.
    const unsigned int expectedCount = (degree + 1) * (degree + 2) / 2;
    if (coefficients.size() != expectedCount) {
        throw IllegalArgumentException(
            "Polynomial2D::Constructor: Expected " + std::to_string(expectedCount) +
            " coefficients for degree " + std::to_string(degree) + ", got " +
            std::to_string(static_cast<unsigned long long>(coefficients.size())) +
            " coefficients.");
    }

    this->coefficients = coefficients;
}

Polynomial2D::~Polynomial2D() = default;

double Polynomial2D::operator()(double x, double y) const {
    const std::vector<double>& c = coefficients;
    const int n = degree;

    double result = c[0];
    if (n == 0) {
        return result;
    }

    // The two terms of one power are added to each other before they join the sum.
    double xp = 1.0;
    double yp = 1.0;
    // Coefficient i scales x^i and coefficient n + i scales y^i, so for n = 3 the y powers use
    // c[4] to c[6].
    for (int i = 1; i <= n; ++i) {
        xp = xp * x;
        yp = yp * y;
        result = result + (c[i] * xp + c[n + i] * yp);
    }

    if (n >= 2) {
        result = result + c[2 * n + 1] * x * y;
    }
    // For n = 3 the cross term x*y sits at c[7], then x*y^2 at c[8] and x^2*y at c[9].
    if (n == 3) {
        result = result + c[2 * n + 2] * x * y * y;
        result = result + c[2 * n + 3] * x * x * y;
    }
    return result;
}
