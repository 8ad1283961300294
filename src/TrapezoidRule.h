// The extended trapezoid rule with step doubling, the one integrator of the sky model's band
// integrals and of the tabulated function. Each caller keeps its own tolerance, step limit and
// failure message.
#ifndef TRAPEZOID_RULE_H
#define TRAPEZOID_RULE_H

#include <cmath>
#include <optional>

namespace TrapezoidRule {

// Estimates before this step are never accepted: every integral evaluates the function at the
// two ends and at 1 + 2 + 4 + 8 + 16 = 31 interior points at least.
constexpr int kFirstConvergenceCheck = 6;

// The integral of f from a to b. Step 1 takes the two ends; step k >= 2 adds the m = 2^(k-2)
// midpoints a + (j - 0.5) (b - a) / m, j = 1..m. From kFirstConvergenceCheck on, an estimate is
// returned when it differs from the one before by less than tolerance times that one's
// magnitude, or when both are exactly 0. Empty when step maximumSteps does not return.
template <class Function>
std::optional<double> integrate(Function f, double a, double b, double tolerance,
                                int maximumSteps) {
    const double length = b - a;
    double previous = -1e30;
    double s = 0.0;
    for (int step = 1; step <= maximumSteps; ++step) {
        if (step == 1) {
            s = 0.5 * length * (f(a) + f(b));
        } else {
            const long long newPoints = 1LL << (step - 2);
            double sum = 0.0;
            for (long long j = 1; j <= newPoints; ++j) {
                sum +=
                    f(a + (static_cast<double>(j) - 0.5) * length / static_cast<double>(newPoints));
            }
            s = 0.5 * (s + length * sum / static_cast<double>(newPoints));
        }
        if (step >= kFirstConvergenceCheck) {
            if (std::fabs(s - previous) < tolerance * std::fabs(previous) ||
                (s == 0.0 && previous == 0.0)) {
                return s;
            }
        }
        previous = s;
    }
    return std::nullopt;
}

}  // namespace TrapezoidRule

#endif
