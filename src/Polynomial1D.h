#ifndef POLYNOMIAL1D_H
#define POLYNOMIAL1D_H

#include <vector>

// A polynomial of one variable with real coefficients, stored in ascending powers
// (constant term first). Owns its coefficient list; copied and assigned member-wise.
// Evaluation uses the coefficients 0 to `degree`; further coefficients are ignored.
class Polynomial1D {
public:
    // The constant polynomial 1.
    Polynomial1D();

    // Stores degree and coefficients unchanged. A degree beyond the coefficients held is
    // evaluated with the coefficients that are there.
    Polynomial1D(int degree, std::vector<double> coefficients);

    ~Polynomial1D();

    // Value at x: powers by repeated multiplication, terms summed in ascending order.
    double operator()(double x) const;

private:
    int degree;
    std::vector<double> coefficients;
};

#endif
