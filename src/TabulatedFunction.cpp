/*
 * init() copies the table and init_spline() solves for the natural spline's second derivatives.
 * evaluate() uses them for cubic interpolation inside the table and for tangent lines outside it,
 * and integrate() passes evaluate() to the trapezoid rule. All four arrays are allocated together
 * with pointCount entries, and the pointCount checks refuse any use before a table is set.
 */
#include "TabulatedFunction.h"

#include "Logger.h"
#include "TrapezoidRule.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

template <class T>
TabulatedFunction<T>::TabulatedFunction() : mode(1), tolerance(1e-5), pointCount(0) {}

template <class T>
void TabulatedFunction<T>::init(T& x, T& y, size_t n) {
    if (n == 0) {
        exitWithError("TabulatedFunction::init(): size <= 0");
    }
    // A spline needs an interval: one point cannot be interpolated.
    if (n == 1) {
        exitWithError("TabulatedFunction::init(): size < 2");
    }

    pointCount = n;
    xa.reset(new double[n]);
    ya.reset(new double[n]);
    y2.reset(new double[n]);
    u.reset(new double[n]);
    for (size_t i = 0; i < n; i++) {
        xa[i] = x[i];
        ya[i] = y[i];
    }

    // Written as "not less" so that NaN abscissae are refused too.
    for (size_t j = 0; j + 1 < n; j++) {
        if (!(xa[j] < xa[j + 1])) {
            exitWithError("TabulatedFunction::init(): x-values not sorted");
        }
    }

    init_spline();
}

template <class T>
void TabulatedFunction<T>::init_spline() {
    const size_t n = pointCount;
    if (n < 2) {
        exitWithError("TabulatedFunction::init_spline(): fewer than 2 points");
    }

    y2[0] = 0.0;
    u[0] = 0.0;
    // Forward sweep of the tridiagonal system for the interior second derivatives: y2 temporarily
    // holds the elimination factors and u the modified right-hand sides. With n = 2 the loop does
    // not run and both values stay 0, which gives a straight line.
    for (size_t i = 1; i + 1 < n; i++) {
        const double sig = (xa[i] - xa[i - 1]) / (xa[i + 1] - xa[i - 1]);
        const double p = sig * y2[i - 1] + 2.0;
        y2[i] = (sig - 1.0) / p;
        u[i] =
            (ya[i + 1] - ya[i]) / (xa[i + 1] - xa[i]) - (ya[i] - ya[i - 1]) / (xa[i] - xa[i - 1]);
        u[i] = (6.0 * u[i] / (xa[i + 1] - xa[i - 1]) - sig * u[i - 1]) / p;
    }
    y2[n - 1] = 0.0;
    // Back substitution from index n - 2 down to 0. k-- > 0 tests before it decrements, so the
    // unsigned index stops at 0 without wrapping.
    for (size_t k = n - 1; k-- > 0;) {
        y2[k] = y2[k] * y2[k + 1] + u[k];
    }
}

template <class T>
double TabulatedFunction<T>::evaluate(double x) const {
    if (pointCount < 2) {
        exitWithError("TabulatedFunction::evaluate(): no table");
    }
    const size_t n = pointCount;

    // Beyond the ends, where the natural spline's curvature is 0, continue along its tangent.
    if (x < xa[0]) {
        const double h = xa[1] - xa[0];
        // The spline's slope at xa[0], (ya[1] - ya[0]) / h - h (2 y2[0] + y2[1]) / 6, with y2[0] =
        // 0.
        const double slope = (ya[1] - ya[0]) / h - h * y2[1] / 6.0;
        return ya[0] + slope * (x - xa[0]);
    }
    if (x > xa[n - 1]) {
        const double h = xa[n - 1] - xa[n - 2];
        // The slope at the last point, (ya[n-1] - ya[n-2]) / h + h (y2[n-2] + 2 y2[n-1]) / 6, with
        // y2[n-1] = 0.
        const double slope = (ya[n - 1] - ya[n - 2]) / h + h * y2[n - 2] / 6.0;
        return ya[n - 1] + slope * (x - xa[n - 1]);
    }

    // Interval [xa[lo], xa[hi]] holding x; the last interval also holds the last abscissa.
    const double* upper = std::upper_bound(xa.get(), xa.get() + n, x);
    // Example: with xa = {0, 1, 2} and x = 2, upper_bound gives index 3, which is clamped to 2, so
    // the interval is [1, 2]; x = 0.5 gives hi = 1.
    size_t hi = std::min(static_cast<size_t>(upper - xa.get()), n - 1);
    const size_t lo = hi - 1;

    const double h = xa[hi] - xa[lo];
    const double a = (xa[hi] - x) / h;
    const double b = (x - xa[lo]) / h;
    // a and b are linear weights that sum to 1. The cubic terms vanish at both ends of the
    // interval, so the spline passes through the table points.
    return a * ya[lo] + b * ya[hi] +
           ((a * a * a - a) * y2[lo] + (b * b * b - b) * y2[hi]) * (h * h) / 6.0;
}

template <class T>
double TabulatedFunction<T>::integrate(double a, double b) {
    constexpr int kMaximumSteps = 20;
    const std::optional<double> integral = TrapezoidRule::integrate(
        [this](double x) { return evaluate(x); }, a, b, tolerance, kMaximumSteps);
    if (!integral) {
        // The capital I and the doubled parenthesis belong to the message.
        exitWithError("TabulatedFunction::Integrate()): no convergence.");
    }
    return *integral;
}

template <class T>
double TabulatedFunction<T>::secondDerivative(size_t i) const {
    if (i >= pointCount) {
        throw std::out_of_range("TabulatedFunction::secondDerivative(): index out of range");
    }
    return y2[i];
}

template class TabulatedFunction<std::vector<double>>;
