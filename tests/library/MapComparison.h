#ifndef MAP_COMPARISON_H
#define MAP_COMPARISON_H

#include <armadillo>

#include <cstdio>
#include <cstring>
#include <string>

// Comparisons of single-precision maps for the behaviour suite.

// Same shape and the same bits in every element (so -0 differs from 0 and NaN equals NaN).
inline bool bitIdentical(const arma::Mat<float>& a, const arma::Mat<float>& b) {
    if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) {
        return false;
    }
    return a.n_elem == 0 || std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(float)) == 0;
}

// Same shape and equal values (so -0 equals 0 and NaN differs from everything).
inline bool identical(const arma::Mat<float>& a, const arma::Mat<float>& b) {
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
           arma::all(arma::vectorise(a) == arma::vectorise(b));
}

// The first element, in storage order, whose bits differ, for a failure message.
inline std::string firstDifference(const arma::Mat<float>& expected,
                                   const arma::Mat<float>& actual) {
    for (arma::uword k = 0; k < expected.n_elem && k < actual.n_elem; ++k) {
        if (std::memcmp(&expected[k], &actual[k], sizeof(float)) != 0) {
            char text[160];
            std::snprintf(text, sizeof text, "first difference at row %llu, column %llu: %a vs %a",
                          static_cast<unsigned long long>(k % expected.n_rows),
                          static_cast<unsigned long long>(k / expected.n_rows),
                          static_cast<double>(expected[k]), static_cast<double>(actual[k]));
            return text;
        }
    }
    return "no difference";
}

#endif
