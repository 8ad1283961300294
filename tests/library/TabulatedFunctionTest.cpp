// Behaviour of the tabulated function: the natural spline's second derivatives and values,
// its integrals, table replacement, and the fatal conditions.
#include "Logger.h"
#include "TabulatedFunction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tabulated_function_test {

using Table = TabulatedFunction<std::vector<double>>;

constexpr double kSplineTolerance = 1e-12;
// integrate() stops when successive estimates differ by less than 1e-5 relative.
constexpr double kIntegralTolerance = 1e-5;
// Adds the spline's own interpolation error for smooth functions tabulated finely.
constexpr double kSmoothIntegralTolerance = 1e-4;

const double kPi = std::acos(-1.0);

void initialise(Table& table, std::vector<double> x, std::vector<double> y) {
    table.init(x, y, x.size());
}

std::vector<double> grid(double first, double last, size_t count) {
    std::vector<double> x(count);
    for (size_t i = 0; i < count; i++) {
        x[i] = first + (last - first) * i / (count - 1);
    }
    return x;
}

std::vector<double> apply(const std::vector<double>& x, const std::function<double(double)>& f) {
    std::vector<double> y;
    for (double value : x) y.push_back(f(value));
    return y;
}

// Exact integral of the cubic spline over the whole table: on each interval of width h,
// h (y_lo + y_hi) / 2 - h^3 (y2_lo + y2_hi) / 24.
double splineIntegral(const Table& table, const std::vector<double>& x,
                      const std::vector<double>& y) {
    double sum = 0.0;
    for (size_t i = 0; i + 1 < x.size(); i++) {
        const double h = x[i + 1] - x[i];
        sum += h * (y[i] + y[i + 1]) / 2.0 -
               h * h * h * (table.secondDerivative(i) + table.secondDerivative(i + 1)) / 24.0;
    }
    return sum;
}

std::string escapeRegex(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

TEST(TabulatedFunctionBehaviour, startsEmptyWithDefaultSettings) {
    Table table;
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.getMode(), 1);
    EXPECT_EQ(table.getTolerance(), 1e-5);
    EXPECT_THROW(table.secondDerivative(0), std::out_of_range);
}

TEST(TabulatedFunctionBehaviour, secondDerivativesWorkedByHand) {
    struct Case {
        const char* name;
        std::vector<double> x, y, secondDerivatives;
    };
    // Natural spline: (h0/6) M0 + ((h0 + h1)/3) M1 + (h1/6) M2 = dy1/h1 - dy0/h0, M = 0 at the
    // ends.
    const Case cases[] = {
        // 4 M1 + M2 = -12, M1 + 4 M2 = 12.
        {"zigzag, unit spacing", {0, 1, 2, 3}, {0, 1, 0, 1}, {0, -4, 4, 0}},
        // (1/6) 0 + 1 M1 + (2/6) 0 = -1 - 2.
        {"one interior point, spacings 1 and 2", {0, 1, 3}, {0, 2, 0}, {0, -3, 0}},
        {"two points", {1, 2}, {5, -1}, {0, 0}},
        {"straight line, uneven spacing", {0, 0.5, 2, 3.5}, {1, 2, 5, 8}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table table;
        initialise(table, c.x, c.y);
        ASSERT_EQ(table.size(), c.x.size());
        for (size_t i = 0; i < c.x.size(); i++) {
            EXPECT_NEAR(table.secondDerivative(i), c.secondDerivatives[i], kSplineTolerance)
                << "point " << i;
        }
    }
}

TEST(TabulatedFunctionBehaviour, evaluatesTheSpline) {
    Table table;
    const std::vector<double> x = {0, 1, 2, 3}, y = {0, 1, 0, 1};
    initialise(table, x, y);
    for (size_t i = 0; i < x.size(); i++) {
        EXPECT_EQ(table.evaluate(x[i]), y[i]) << "table point " << i;
    }
    // a = b = 1/2 on [0, 1]: 1/2 + (-3/8)(-4)/6.
    EXPECT_NEAR(table.evaluate(0.5), 0.75, kSplineTolerance);
    // Point symmetry of the zigzag about (1.5, 0.5).
    EXPECT_NEAR(table.evaluate(1.5), 0.5, kSplineTolerance);
    EXPECT_NEAR(table.evaluate(2.5), 0.25, kSplineTolerance);
    // Tangent at the ends: slope 1 + 4/6 at x = 0 and, by symmetry, at x = 3.
    EXPECT_NEAR(table.evaluate(-1.0), -5.0 / 3.0, kSplineTolerance);
    EXPECT_NEAR(table.evaluate(4.0), 1.0 + 5.0 / 3.0, kSplineTolerance);
}

TEST(TabulatedFunctionBehaviour, integratesKnownFunctions) {
    struct Case {
        const char* name;
        std::vector<double> x;
        std::function<double(double)> f;
        double from, to, expected, tolerance;
    };
    const Case cases[] = {
        {"straight line",
         {1, 2.5, 4},
         [](double v) { return 2 * v + 1; },
         1,
         4,
         18,
         kIntegralTolerance},
        {"straight line, reversed limits",
         {1, 2.5, 4},
         [](double v) { return 2 * v + 1; },
         4,
         1,
         -18,
         kIntegralTolerance},
        {"sine over a half period", grid(0, kPi, 201), [](double v) { return std::sin(v); }, 0, kPi,
         2, kSmoothIntegralTolerance},
        {"sine between table points", grid(0, kPi, 201), [](double v) { return std::sin(v); }, 0.3,
         2.0, std::cos(0.3) - std::cos(2.0), kSmoothIntegralTolerance},
        {"parabola", grid(0, 2, 41), [](double v) { return v * v; }, 0, 2, 8.0 / 3.0,
         kSmoothIntegralTolerance},
        {"empty interval", {0, 1, 2}, [](double v) { return v; }, 1.5, 1.5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table table;
        initialise(table, c.x, apply(c.x, c.f));
        EXPECT_NEAR(table.integrate(c.from, c.to), c.expected, c.tolerance * std::fabs(c.expected));
    }
}

TEST(TabulatedFunctionBehaviour, integralOfTheSplineItself) {
    Table table;
    const std::vector<double> x = {0, 1, 2, 3}, y = {0, 1, 0, 1};
    initialise(table, x, y);
    // (1/2 + 4/24) + 1/2 + (1/2 - 4/24).
    EXPECT_NEAR(table.integrate(0, 3), 1.5, kIntegralTolerance * 1.5);
    EXPECT_NEAR(splineIntegral(table, x, y), 1.5, kSplineTolerance);
}

TEST(TabulatedFunctionBehaviour, zeroFunctionIntegratesToExactlyZero) {
    Table table;
    initialise(table, {0, 1, 2, 5}, {0, 0, 0, 0});
    EXPECT_EQ(table.integrate(0, 5), 0.0);
}

// Steps 1 to 5 sample only multiples of 1/16, where this table is 0; only step 6 sees the
// odd multiples of 1/32. An integral that trusted the first equal estimates would return 0.
TEST(TabulatedFunctionBehaviour, noConvergenceBeforeStepSix) {
    const std::vector<double> x = grid(0, 1, 33);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < y.size(); i++) y[i] = i % 2;
    Table table;
    initialise(table, x, y);
    const double exact = splineIntegral(table, x, y);
    ASSERT_GT(exact, 0.1);
    EXPECT_NEAR(table.integrate(0, 1), exact, kIntegralTolerance * exact);
}

TEST(TabulatedFunctionBehaviour, secondInitReplacesTheTable) {
    Table table;
    initialise(table, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0});
    std::vector<double> x = {10, 11, 13}, y = {0, 2, 0};
    table.init(x, y, x.size());
    // The table is a copy: the caller's containers may change afterwards.
    x.assign(3, 0.0);
    y.assign(3, 0.0);

    EXPECT_EQ(table.size(), 3u);
    EXPECT_THROW(table.secondDerivative(3), std::out_of_range);
    EXPECT_NEAR(table.secondDerivative(1), -3.0, kSplineTolerance);
    EXPECT_EQ(table.evaluate(11), 2.0);
    // h (y_lo + y_hi)/2 - h^3 (M_lo + M_hi)/24 on [10, 11] and [11, 13].
    const double expected = (1.0 + 3.0 / 24.0) + (2.0 + 24.0 / 24.0);
    EXPECT_NEAR(table.integrate(10, 13), expected, kIntegralTolerance * expected);
}

TEST(TabulatedFunctionBehaviour, initUsesOnlyTheFirstNPoints) {
    // The tail is not part of the table, so its disorder does not matter.
    std::vector<double> x = {0, 1, 2, -5, -5}, y = {0, 1, 4, 99, 99};
    Table table;
    table.init(x, y, 3);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.evaluate(2), 4.0);
}

TEST(TabulatedFunctionDeathTest, fatalConditions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* message;
        std::function<void()> statement;
    };
    const Case cases[] = {
        {"TabulatedFunction::init(): size <= 0",
         [] {
             Table table;
             std::vector<double> x, y;
             table.init(x, y, 0);
         }},
        {"TabulatedFunction::init(): size < 2",
         [] {
             Table table;
             initialise(table, {1}, {1});
         }},
        {"TabulatedFunction::init(): x-values not sorted",
         [] {
             Table table;
             initialise(table, {1, 2, 2}, {0, 0, 0});
         }},
        {"TabulatedFunction::init(): x-values not sorted",
         [] {
             Table table;
             initialise(table, {1, 2, 3, 2.5}, {0, 0, 0, 0});
         }},
        {"TabulatedFunction::init(): x-values not sorted",
         [nan] {
             Table table;
             initialise(table, {0, nan, 1}, {0, 0, 0});
         }},
        {"TabulatedFunction::Integrate()): no convergence.",
         [] {
             Table table;
             initialise(table, {0, 1, 2}, {1, 3, 2});
             table.setTolerance(0.0);
             table.integrate(0, 2);
         }},
        {"TabulatedFunction::evaluate(): no table", [] { Table().integrate(0, 1); }},
        {"TabulatedFunction::init_spline(): fewer than 2 points", [] { Table().init_spline(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The child process shows its ERROR lines on stderr, where the death test reads them.
        EXPECT_EXIT(
            {
                Log.addOutputStream(std::cerr, Logger::ERROR);
                c.statement();
            },
            testing::ExitedWithCode(1), "ERROR   " + escapeRegex(c.message));
    }
}

// The spline's sweep weighs each interior point by where it lies between its neighbours. With one
// interior point, even spacing or a straight line that weight cannot show; two interior points at
// uneven spacings tell it from its mirror image.

TEST(TabulatedSplineSpacing, UnevenSpacingsAroundTwoInteriorPoints) {
    // Spacings 1, 2 and 3. Natural spline, M = 0 at the ends:
    //   M1 + M2 / 3 = -1 / 2 - 1 and M1 / 3 + 5 M2 / 3 = 1 / 3 + 1 / 2,
    // so M1 = -25 / 14 and M2 = 6 / 7.
    std::vector<double> x = {0, 1, 3, 6};
    std::vector<double> y = {0, 1, 0, 1};
    const std::vector<double> expected = {0.0, -25.0 / 14.0, 6.0 / 7.0, 0.0};
    TabulatedFunction<std::vector<double>> table;
    table.init(x, y, x.size());
    for (size_t i = 0; i < x.size(); i++) {
        EXPECT_NEAR(expected[i], table.secondDerivative(i), kSplineTolerance) << "point " << i;
    }
}

}  // namespace tabulated_function_test
