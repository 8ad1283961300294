#ifndef CHARGE_TRANSFER_REFERENCE_H
#define CHARGE_TRANSFER_REFERENCE_H

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// The charge-transfer closed form of ChargeTransfer.h written plainly, the reference of the
// behaviour suite: a weight for every sub-field row, rounded to float; single-precision sums over
// the run of non-zero weights in ascending order; rows from the top down. ln k! is the running sum
// of ln 1 ... ln k; only k below the sub-field's row count (the losses) and from the zero-point
// row on (the CCD rows) are kept.
inline arma::Mat<float> plainClosedForm(arma::Mat<float> map, unsigned int zeroPointRow,
                                        double cte) {
    const unsigned int numRows = static_cast<unsigned int>(map.n_rows);
    std::vector<double> lossTable(numRows, 0.0);
    std::vector<double> rowTable(numRows, 0.0);
    double runningSum = 0.0;
    for (std::uint64_t k = 1; k < std::uint64_t{zeroPointRow} + numRows; ++k) {
        runningSum = runningSum + std::log(static_cast<double>(k));
        if (k < numRows) {
            lossTable[k] = runningSum;
        }
        if (k >= zeroPointRow) {
            rowTable[k - zeroPointRow] = runningSum;
        }
    }
    auto logFactorial = [&](std::uint64_t k) {
        return k < numRows ? lossTable[k] : rowTable[k - zeroPointRow];
    };

    const float loss = static_cast<float>(1.0 - cte);
    const double logCte = std::log(cte);
    const double logLoss = std::log(static_cast<double>(loss));
    std::vector<float> weights(numRows);
    for (unsigned int r = numRows; r-- > 0;) {
        const unsigned int n = zeroPointRow + r;
        unsigned int first = r + 1;
        unsigned int last = 0;
        for (unsigned int j = 0; j <= r; ++j) {
            const unsigned int i = zeroPointRow + j;
            const double logBinomial =
                (i == 0 || i == n) ? 0.0 : logFactorial(n) - logFactorial(n - i) - logFactorial(i);
            const double logTransfers = (i + 1) * logCte;
            const double logLosses = (n == i) ? 0.0 : (n - i) * logLoss;
            weights[j] = static_cast<float>(std::exp(logBinomial + logTransfers + logLosses));
            if (weights[j] != 0.0f) {
                first = std::min(first, j);
                last = j;
            }
        }
        for (arma::uword c = 0; c < map.n_cols; ++c) {
            float sum = 0.0f;
            for (unsigned int j = first; j <= last; ++j) {
                sum += weights[j] * map(j, c);
            }
            map(r, c) = sum;
        }
    }
    return map;
}

#endif
