#ifndef POLYNOMIAL2D_H
#define POLYNOMIAL2D_H

#include <vector>

// A polynomial of two variables of total degree n = 0 to 3. Its (n + 1)(n + 2) / 2
// coefficients come in the order: constant; x, ..., x^n; y, ..., y^n; then x*y (n >= 2);
// then x*y^2 and x^2*y (n = 3). Owns its coefficient list.
class Polynomial2D {
public:
    // The constant polynomial 1.
    Polynomial2D();

    // Throws UnsupportedException for a degree above 3, IllegalArgumentException for a
    // negative degree or a coefficient count that does not match the degree.
    Polynomial2D(int degree, std::vector<double> coefficients);

    ~Polynomial2D();

    double operator()(double x, double y) const;

private:
    int degree;
    std::vector<double> coefficients;
};

#endif
