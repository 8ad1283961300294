// The step-doubling trapezoid rule: where it samples, when it may stop, what it gives for
// functions whose integrals are known, and that it reports a missed convergence instead of
// returning an estimate.
#include "TrapezoidRule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace trapezoid_rule_test {

constexpr double kTolerance = 1e-5;  // relative, as the sky model and the table use it
constexpr int kManySteps = 20;
// Points evaluated by the first six steps: both ends, then 1 + 2 + 4 + 8 + 16 midpoints.
constexpr std::size_t kEvaluationsUpToFirstCheck = 2 + 31;

const double kPi = std::acos(-1.0);

// Keeps the abscissae at which the integrand is evaluated.
struct SampledFunction {
    std::function<double(double)> f;
    std::vector<double> abscissae;

    double operator()(double x) {
        abscissae.push_back(x);
        return f(x);
    }
};

TEST(TrapezoidRule, SamplesTheEndsThenTheMidpointsOfEachFinerGrid) {
    SampledFunction sampled{[](double) { return 1.0; }, {}};
    // Three steps end before any estimate may be accepted.
    EXPECT_FALSE(TrapezoidRule::integrate(std::ref(sampled), 2.0, 10.0, kTolerance, 3));

    std::vector<double> points = sampled.abscissae;
    std::sort(points.begin(), points.end());
    // Step 1: the ends; step 2: the midpoint 6; step 3: the midpoints 4 and 8 of the halves.
    EXPECT_EQ((std::vector<double>{2.0, 4.0, 6.0, 8.0, 10.0}), points);
}

TEST(TrapezoidRule, AcceptsNoEstimateBeforeTheSixthStep) {
    // A straight line is integrated exactly from step 1 on, and a zero function gives 0 from the
    // start: both still take the first six steps.
    const struct {
        std::string name;
        std::function<double(double)> f;
        double expected;
    } cases[] = {
        {"line", [](double x) { return 3.0 * x + 2.0; }, 3.0 * (16.0 - 1.0) / 2.0 + 2.0 * 3.0},
        {"zero", [](double) { return 0.0; }, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampledFunction sampled{c.f, {}};
        const std::optional<double> result =
            TrapezoidRule::integrate(std::ref(sampled), 1.0, 4.0, kTolerance, kManySteps);
        ASSERT_TRUE(result.has_value());
        EXPECT_DOUBLE_EQ(c.expected, *result);
        EXPECT_EQ(kEvaluationsUpToFirstCheck, sampled.abscissae.size());
    }
}

TEST(TrapezoidRule, ConvergesToKnownIntegralsWithinItsTolerance) {
    const struct {
        std::string name;
        std::function<double(double)> f;
        double a;
        double b;
        double expected;
    } cases[] = {
        {"sine over a half period", [](double x) { return std::sin(x); }, 0.0, kPi, 2.0},
        {"exponential", [](double x) { return std::exp(x); }, 0.0, 1.0, std::exp(1.0) - 1.0},
        {"square, bounds reversed", [](double x) { return x * x; }, 3.0, 0.0, -9.0},
        {"narrow peak", [](double x) { return 1.0 / (1.0 + 100.0 * x * x); }, -1.0, 1.0,
         2.0 * std::atan(10.0) / 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<double> result =
            TrapezoidRule::integrate(c.f, c.a, c.b, kTolerance, kManySteps);
        ASSERT_TRUE(result.has_value());
        // The estimate differs from the last by under the tolerance; the error of the rule then
        // is about a third of that difference.
        EXPECT_NEAR(c.expected, *result, kTolerance * std::fabs(c.expected));
    }
}

TEST(TrapezoidRule, ReportsAMissedConvergenceWithoutAnEstimate) {
    const struct {
        std::string name;
        std::function<double(double)> f;
        double tolerance;
        int maximumSteps;
    } cases[] = {
        {"tolerance no estimate meets", [](double x) { return std::exp(x); }, 0.0, 10},
        {"not a number", [](double) { return std::numeric_limits<double>::quiet_NaN(); },
         kTolerance, 10},
        {"step limit before the first check", [](double x) { return x; }, kTolerance, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(TrapezoidRule::integrate(c.f, 0.0, 1.0, c.tolerance, c.maximumSteps));
    }
}

}  // namespace trapezoid_rule_test
