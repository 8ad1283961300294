#pragma once

// A random map of whole numbers, shared by the detector's read-out tests.
#include <armadillo>

#include <random>

namespace random_whole_map {

// Random whole numbers in [low, high], exact in single precision and in their sums.
inline arma::Mat<float> randomWholeMap(arma::uword rows, arma::uword columns, int low, int high,
                                       unsigned int seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> uniform(low, high);
    arma::Mat<float> map(rows, columns);
    map.imbue([&]() { return static_cast<float>(uniform(engine)); });
    return map;
}

}  // namespace random_whole_map
