/*
 * Evaluates a polynomial from ascending coefficients by building successive powers of x, with the
 * loop limited to the coefficients held.
 */
#include "Polynomial1D.h"

#include <algorithm>
#include <utility>

Polynomial1D::Polynomial1D() : degree(0), coefficients{1.0} {}

Polynomial1D::Polynomial1D(int degree, std::vector<double> coefficients)
    : degree(degree), coefficients(std::move(coefficients)) {}

Polynomial1D::~Polynomial1D() = default;

double Polynomial1D::operator()(double x) const {
    // No coefficients means zero for any x and degree.
    if (coefficients.empty()) {
        return 0.0;
    }

    double result = coefficients[0];
    if (degree == 0) {
        return result;
    }

    // Never read past the coefficients held, whatever the stored degree says.
    const int lastPower = std::min(degree, static_cast<int>(coefficients.size()) - 1);
    // A negative degree skips the loop and returns the constant term; {1, 2, 3} at x = 2 gives 1 +
    // 4 + 12 = 17.
    double power = 1.0;
    for (int i = 1; i <= lastPower; ++i) {
        power = power * x;
        result = result + coefficients[i] * power;
    }
    return result;
}
