#ifndef TABULATEDFUNCTION_H
#define TABULATEDFUNCTION_H

#include <cstddef>
#include <memory>

// A function y(x) given as a table of points with strictly increasing abscissae. Between
// the points it is the natural cubic spline through them (second derivative 0 at both
// ends); beyond the first or last point it continues along the straight line tangent to the
// spline there. Integrates by the extended trapezoid rule with step doubling.
//
// Owns copies of the table, the spline's second derivatives and the spline's work array.
// T is the container type of the table handed to init(); the library instantiates it for
// std::vector<double>. Invalid tables and integrals that do not converge are fatal: they
// are logged at ERROR and end the process with exit status 1.
template <class T>
class TabulatedFunction {
public:
    TabulatedFunction();

    TabulatedFunction(const TabulatedFunction&) = delete;
    TabulatedFunction& operator=(const TabulatedFunction&) = delete;

    // Takes the first n elements of x and y (both must hold that many) as the new table,
    // replacing any earlier one, and prepares the spline.
    void init(T& x, T& y, size_t n);

    // Recomputes the spline's second derivatives from the current table.
    void init_spline();

    // The integral of the function from a to b.
    double integrate(double a, double b);

    // The spline's value at x.
    double evaluate(double x) const;

    // Stored for the caller's bookkeeping; evaluation is always the spline.
    int getMode() const { return mode; }
    void setMode(int newMode) { mode = newMode; }

    // Relative tolerance at which integrate() accepts an estimate.
    double getTolerance() const { return tolerance; }
    void setTolerance(double newTolerance) { tolerance = newTolerance; }

    size_t size() const { return pointCount; }

    // Second derivative of the spline at table point i; std::out_of_range unless i < size().
    double secondDerivative(size_t i) const;

private:
    int mode;
    double tolerance;
    size_t pointCount;
    std::unique_ptr<double[]> xa;  // abscissae, strictly increasing
    std::unique_ptr<double[]> ya;  // ordinates
    std::unique_ptr<double[]> y2;  // spline second derivatives
    std::unique_ptr<double[]> u;   // work array of the tridiagonal sweep
};

#endif
