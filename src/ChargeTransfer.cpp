#include "ChargeTransfer.h"

#include <armadillo>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// How the sums stay bit-identical to the plain single-precision sums over every non-zero weight.
//
// For one sub-field row the non-zero weights form a run [first, last] (they are log-concave in
// the row they come from). Summed in ascending order, the run starts with its smallest weights:
// subnormal floats whose products with the map are subnormal or barely normal, while the partial
// sum is no larger. Those terms can change the result (nothing absorbs them yet), so they are not
// left out: they are summed exactly in double precision, where every float product and float sum
// is formed from normal numbers and rounded to single precision by hand (roundedToFloat). The
// significant weights that follow are summed in single precision, eight rows of the sub-field at
// a time. The run can end with small weights too (after the peak, or far from the register with a
// low CTE). Once the partial sum s is normal, adding a term t with
// |t| < 2^-26 |s| gives s back exactly: s lies in [2^e, 2^(e+1)) and the floats next to it are at
// least 2^(e-24) away, so s + t rounds to s. A term of a trailing weight w is at most
// (1 + 2^-24) w M + 2^-150, M the largest magnitude in the column; when the sum beats 2^27 times
// that bound for the largest trailing weight, every trailing term leaves it unchanged and they are
// left out. Otherwise they too are summed exactly in double precision.
namespace {

constexpr double kSmallestNormalFloat = 0x1p-126;
// Halfway between FLT_MAX and 2^128: a float operation whose exact result reaches it overflows.
constexpr double kFloatOverflow = 0x1.ffffffp127;

// The exponential of anything below lies below 2^-150 (ln 2^-150 = -103.97) by 2.7 %, far more
// than the error of exp: its float is 0, and exp need not take its slow underflow path.
constexpr double kNegligibleLogWeight = -104.0;

// Trailing weights below this fraction of the peak weight are left out when the column's values
// span less than a factor 2^20; other columns are checked value by value.
constexpr double kTrailingFraction = 0x1p-48;
// 2^27 of the bound above, doubled for the rounding of the bounds themselves.
constexpr double kAbsorptionMargin = 0x1p28;
constexpr double kTermFloor = 0x1p-150;  // what rounding can add to a term below 2^-126

// Sub-field rows summed together: their significant weights make one band, so that each value
// of the map is read once for eight sums.
constexpr unsigned int kBlockRows = 8;

// The float that a single-precision operation with exact result y stores, as a double, formed
// from normal doubles only and without a branch. For y in [2^E, 2^(E+1)) the floats there are the
// multiples of 2^(E-23) (of 2^-149 below 2^-126): adding and subtracting C = 1.5 * 2^(E+29),
// whose last bit in double precision is worth just that, rounds y to them, ties to even. y must be
// exact, or a sum of two floats rounded once to double (below 2^-126 that sum is exact; above,
// rounding to 53 bits and then to 24 is rounding to 24, since 53 >= 2 * 24 + 2), and below
// kFloatOverflow.
inline double roundedToFloatInRange(double y) {
    std::uint64_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    bits &= 0x7ff0000000000000u;  // 2^E
    double power;
    std::memcpy(&power, &bits, sizeof power);
    const double rounder = (power > kSmallestNormalFloat ? power : kSmallestNormalFloat) * 0x1.8p29;
    return (y + rounder) - rounder;
}

inline double roundedToFloat(double y) {
    if (!(std::fabs(y) < kFloatOverflow)) {
        return static_cast<double>(static_cast<float>(y));
    }
    return roundedToFloatInRange(y);
}

// roundedToFloatInRange on two values at once.
typedef double Double2 __attribute__((vector_size(16)));
typedef std::int64_t Bits2 __attribute__((vector_size(16)));

inline Double2 roundedToFloatInRange(Double2 y) {
    const Bits2 exponentMask = {0x7ff0000000000000, 0x7ff0000000000000};
    const Double2 smallestNormal = {kSmallestNormalFloat, kSmallestNormalFloat};
    const Double2 power = reinterpret_cast<Double2>(reinterpret_cast<Bits2>(y) & exponentMask);
#ifdef __SSE2__
    const Double2 scale = _mm_max_pd(power, smallestNormal);
#else
    const Bits2 below = power < smallestNormal;
    const Double2 scale =
        reinterpret_cast<Double2>((below & reinterpret_cast<Bits2>(smallestNormal)) |
                                  (~below & reinterpret_cast<Bits2>(power)));
#endif
    const Double2 rounder = scale * 0x1.8p29;
    return (y + rounder) - rounder;
}

// ln k! for the k that the weights of a sub-field of numRows rows at CCD row zeroPointRow read:
// the losses k < numRows and the CCD rows zeroPointRow ... zeroPointRow + numRows - 1. Each is the
// sum of ln 1, ln 2, ..., ln k in ascending order, the double a full table would hold, but only
// 2 numRows of them are kept. Without losses (d = 0) the binomial coefficients multiply zero
// weights only and the table holds zeros.
class LogFactorialWindow {
public:
    LogFactorialWindow(unsigned int zeroPointRow, unsigned int numRows, bool needed)
        : losses(numRows, 0.0), rows(numRows, 0.0) {
        if (!needed || numRows == 0) {
            return;
        }
        const std::uint64_t lastRow = std::uint64_t{zeroPointRow} + numRows - 1;
        double sum = 0.0;
        for (std::uint64_t k = 1; k <= lastRow; ++k) {
            sum = sum + std::log(static_cast<double>(k));
            if (k < numRows) {
                losses[k] = sum;
            }
            if (k >= zeroPointRow) {
                rows[k - zeroPointRow] = sum;
            }
        }
    }

    const double* ofLosses() const { return losses.data(); }  // [k] = ln k!
    const double* ofRows() const { return rows.data(); }      // [k] = ln (zeroPointRow + k)!

private:
    std::vector<double> losses;
    std::vector<double> rows;
};

// The weights of one sub-field row (float values held as doubles) and the three parts of their
// run: [first, leadEnd] summed exactly in double precision (up to and including the first normal
// weight), (leadEnd, bandEnd] summed in single precision, (bandEnd, last] left out where they
// cannot change the sum.
struct RowWeights {
    std::vector<double> weight;  // [j] for sub-field rows j = 0 ... r
    unsigned int first = 1;      // first > last: no non-zero weight
    unsigned int last = 0;
    unsigned int leadEnd = 0;
    unsigned int bandEnd = 0;
    double peak = 0.0;         // largest weight
    double total = 0.0;        // sum of the weights
    double trailingMax = 0.0;  // largest weight after bandEnd

    bool empty() const { return first > last; }
    bool hasBand() const { return !empty() && leadEnd < bandEnd; }
    bool hasTrailing() const { return !empty() && bandEnd < last; }
    unsigned int leadingLength() const { return empty() ? 0 : leadEnd - first + 1; }
};

class CteWeights {
public:
    CteWeights(unsigned int zeroPointRow, unsigned int numRows, double cte)
        : zeroPointRow(zeroPointRow),
          logCte(std::log(cte)),
          logLoss(std::log(static_cast<double>(static_cast<float>(1.0 - cte)))),
          logFactorial(zeroPointRow, numRows, static_cast<float>(1.0 - cte) != 0.0f),
          arguments(numRows) {}

    // w(n, i) = B(n, i) CTE^(i+1) d^(n-i) as the exponential of the sum of the logarithms, so that
    // it stays finite where B(n, i) alone overflows. A factor raised to the power 0 contributes
    // nothing (also when d = 0, where the logarithm is -inf).
    void computeRow(unsigned int r, RowWeights& row) {
        const double* lnLosses = logFactorial.ofLosses();
        const double* lnRows = logFactorial.ofRows();
        const double lnN = lnRows[r];
        // The counts (i + 1) and (n - i) as the doubles their unsigned values convert to. For
        // i = 0 the general expression of ln B(n, i) is exactly 0 as well (ln n! - ln n! - 0).
        const double firstTransfers = static_cast<double>(zeroPointRow) + 1.0;
        const int numLosses = static_cast<int>(r);
        for (int j = 0; j < numLosses; ++j) {
            const double logBinomial = lnN - lnLosses[numLosses - j] - lnRows[j];
            const double logTransfers = (firstTransfers + j) * logCte;
            const double logLosses = static_cast<double>(numLosses - j) * logLoss;
            arguments[j] = logBinomial + logTransfers + logLosses;
        }
        // i = n: no binomial coefficient, no loss.
        const unsigned int n = zeroPointRow + r;
        arguments[r] = 0.0 + (n + 1) * logCte + 0.0;

        row.weight.resize(arguments.size());
        row.first = r + 1;
        row.last = 0;
        row.peak = 0.0;
        row.total = 0.0;
        unsigned int low = 0;
        while (low <= r && arguments[low] < kNegligibleLogWeight) {
            ++low;
        }
        unsigned int high = r;
        while (high > low && arguments[high] < kNegligibleLogWeight) {
            --high;
        }
        unsigned int peakIndex = 0;
        for (unsigned int j = low; j <= high; ++j) {
            const double w =
                arguments[j] < kNegligibleLogWeight ? 0.0 : roundedToFloat(std::exp(arguments[j]));
            row.weight[j] = w;
            if (w != 0.0) {
                row.first = std::min(row.first, j);
                row.last = j;
                row.total += w;
            }
            if (w > row.peak) {
                row.peak = w;
                peakIndex = j;
            }
        }
        if (row.empty()) {
            return;
        }
        split(row, peakIndex);
    }

private:
    static void split(RowWeights& row, unsigned int peakIndex) {
        unsigned int firstNormal = row.first;
        while (firstNormal <= row.last && !(row.weight[firstNormal] >= kSmallestNormalFloat)) {
            ++firstNormal;
        }
        row.trailingMax = 0.0;
        if (firstNormal > row.last) {
            // Only subnormal weights: the whole run is summed exactly.
            row.leadEnd = row.bandEnd = row.last;
            return;
        }
        unsigned int lastNormal = row.last;
        while (!(row.weight[lastNormal] >= kSmallestNormalFloat)) {
            --lastNormal;
        }
        row.leadEnd = firstNormal;
        // Trailing: every weight after the last normal one, and before it as many as stay below
        // the fraction of the peak, never the peak itself.
        unsigned int bandEnd = row.last;
        const unsigned int lowest = std::max(firstNormal, peakIndex);
        double trailingMax = 0.0;
        while (bandEnd > lowest) {
            const double candidate = std::max(trailingMax, row.weight[bandEnd]);
            if (bandEnd <= lastNormal && candidate > kTrailingFraction * row.peak) {
                break;
            }
            trailingMax = candidate;
            --bandEnd;
        }
        row.bandEnd = bandEnd;
        row.trailingMax = trailingMax;
    }

    unsigned int zeroPointRow;
    double logCte;
    double logLoss;
    LogFactorialWindow logFactorial;
    std::vector<double> arguments;
};

// Rows blockStart ... blockStart + count - 1 of the map, with what their sums need.
class RowBlock {
public:
    std::array<RowWeights, kBlockRows> rows;
    unsigned int blockStart = 0;
    unsigned int count = 0;

    // Lays out the leading terms and the band of the rows just computed, for a map of numRows
    // rows.
    void prepare(unsigned int numRows) {
        leadingLength = 0;
        for (const RowWeights& row : rows) {
            leadingLength = std::max(leadingLength, row.leadingLength());
        }
        // The k-th leading term of every row side by side; 0 weights beyond a row's own.
        leadingWeights.assign(static_cast<size_t>(leadingLength) * kBlockRows, 0.0);
        leadingIndices.assign(static_cast<size_t>(leadingLength) * kBlockRows, 0);
        for (unsigned int v = 0; v < kBlockRows; ++v) {
            const RowWeights& row = rows[v];
            for (unsigned int k = 0; k < leadingLength; ++k) {
                const size_t at = static_cast<size_t>(k) * kBlockRows + v;
                if (k < row.leadingLength()) {
                    leadingWeights[at] = row.weight[row.first + k];
                    leadingIndices[at] = row.first + k;
                }
            }
        }

        bandLow = numRows;
        bandHigh = 0;
        for (const RowWeights& row : rows) {
            if (row.hasBand()) {
                bandLow = std::min(bandLow, row.leadEnd + 1);
                bandHigh = std::max(bandHigh, row.bandEnd);
            }
        }
        band.clear();
        if (bandLow <= bandHigh) {
            band.assign(static_cast<size_t>(bandHigh - bandLow + 1) * kBlockRows, 0.0f);
            for (unsigned int v = 0; v < kBlockRows; ++v) {
                const RowWeights& row = rows[v];
                if (row.hasBand()) {
                    for (unsigned int j = row.leadEnd + 1; j <= row.bandEnd; ++j) {
                        band[static_cast<size_t>(j - bandLow) * kBlockRows + v] =
                            static_cast<float>(row.weight[j]);
                    }
                }
            }
        }

        // For a column of positive values in [low, high] every term and partial sum is positive,
        // so a row's sum is at least its peak term, peak * low * (1 - 2^-24). The trailing terms
        // of the whole block can go when that beats the margin times their bound for every row:
        // trailingRatio * high + trailingFloor < low.
        anyTrailing = false;
        trailingRatio = 0.0;
        trailingFloor = 0.0;
        for (const RowWeights& row : rows) {
            if (row.hasTrailing()) {
                anyTrailing = true;
                trailingRatio =
                    std::max(trailingRatio, kAbsorptionMargin * row.trailingMax / row.peak);
                trailingFloor = std::max(trailingFloor, kAbsorptionMargin * kTermFloor / row.peak);
            }
        }
    }

    // Whether no product or partial sum of these rows can overflow for values up to `largest`
    // in magnitude (the rounding by hand assumes it).
    bool staysFinite(double largest) const {
        // A partial sum of m terms is at most (1 + 2^-24)^(m+1) (sum of weights * largest +
        // m 2^-150): each term and each addition rounds by at most 2^-24 of its size, or by
        // 2^-150 below 2^-126.
        for (const RowWeights& row : rows) {
            if (row.empty()) {
                continue;
            }
            const double terms = static_cast<double>(row.last - row.first + 1);
            const double growth = std::exp((terms + 1.0) * 0x1p-24);
            if (!(growth * (row.total * largest + terms * kTermFloor) < FLT_MAX / 2)) {
                return false;
            }
        }
        return true;
    }

    // The block's rows of column x, from its values from before the call; writes them when all
    // are known. largest and smallest: the largest magnitude and the smallest value of x.
    void sumColumn(float* x, double largest, double smallest) const {
        float sums[kBlockRows];
        addLeadingTerms(x, sums);
        if (!band.empty()) {
            addBandTerms(x, sums);
        }
        const bool blockAbsorbs =
            smallest > 0.0 && trailingRatio * largest + trailingFloor < smallest;
        if (anyTrailing && !blockAbsorbs) {
            for (unsigned int v = 0; v < kBlockRows; ++v) {
                const RowWeights& row = rows[v];
                if (!row.hasTrailing()) {
                    continue;
                }
                const double sum = sums[v];
                const double bound = row.trailingMax * largest + kTermFloor;
                if (!(std::fabs(sum) > kAbsorptionMargin * bound)) {
                    sums[v] = static_cast<float>(addTermsExactly(sum, row, x, row.bandEnd + 1));
                }
            }
        }
        for (unsigned int v = 0; v < count; ++v) {
            x[blockStart + v] = sums[v];
        }
    }

    // The rows by the plain sums over every non-zero weight.
    void sumColumnAllTerms(float* x) const {
        float sums[kBlockRows] = {};
        for (unsigned int v = 0; v < count; ++v) {
            const RowWeights& row = rows[v];
            for (unsigned int j = row.first; j <= row.last; ++j) {
                sums[v] += static_cast<float>(row.weight[j]) * x[j];
            }
        }
        for (unsigned int v = 0; v < count; ++v) {
            x[blockStart + v] = sums[v];
        }
    }

private:
    // The leading terms, the k-th of every row together so that the chains of dependent
    // operations of the rows overlap, two rows to a vector.
    void addLeadingTerms(const float* x, float (&sums)[kBlockRows]) const {
        static_assert(kBlockRows == 8, "four pairs of rows");
        Double2 exact[4] = {};
        const double* weights = leadingWeights.data();
        const unsigned int* indices = leadingIndices.data();
        for (unsigned int k = 0; k < leadingLength; ++k) {
            // Written out, so that the four sums stay in registers.
            const Double2 value0 = {x[indices[0]], x[indices[1]]};
            const Double2 value1 = {x[indices[2]], x[indices[3]]};
            const Double2 value2 = {x[indices[4]], x[indices[5]]};
            const Double2 value3 = {x[indices[6]], x[indices[7]]};
            const Double2 weight0 = {weights[0], weights[1]};
            const Double2 weight1 = {weights[2], weights[3]};
            const Double2 weight2 = {weights[4], weights[5]};
            const Double2 weight3 = {weights[6], weights[7]};
            exact[0] = roundedToFloatInRange(exact[0] + roundedToFloatInRange(weight0 * value0));
            exact[1] = roundedToFloatInRange(exact[1] + roundedToFloatInRange(weight1 * value1));
            exact[2] = roundedToFloatInRange(exact[2] + roundedToFloatInRange(weight2 * value2));
            exact[3] = roundedToFloatInRange(exact[3] + roundedToFloatInRange(weight3 * value3));
            weights += kBlockRows;
            indices += kBlockRows;
        }
        for (unsigned int m = 0; m < kBlockRows / 2; ++m) {
            sums[2 * m] = static_cast<float>(exact[m][0]);
            sums[2 * m + 1] = static_cast<float>(exact[m][1]);
        }
    }

    // The significant terms: sums[v] += band[j][v] * x[j] for j ascending. Band weights are 0
    // outside a row's own part, and adding 0 * x leaves a sum unchanged (a sum that starts at +0
    // is never -0, and x is finite).
    void addBandTerms(const float* x, float (&sums)[kBlockRows]) const {
        const float* weights = band.data();
        for (unsigned int j = bandLow; j <= bandHigh; ++j) {
            const float value = x[j];
            for (unsigned int v = 0; v < kBlockRows; ++v) {
                sums[v] += weights[v] * value;
            }
            weights += kBlockRows;
        }
    }

    // sum = float(sum + float(weight[j] * x[j])) for j = begin ... last, as in single precision.
    static double addTermsExactly(double sum, const RowWeights& row, const float* x,
                                  unsigned int begin) {
        for (unsigned int j = begin; j <= row.last; ++j) {
            sum = roundedToFloat(sum + roundedToFloat(row.weight[j] * static_cast<double>(x[j])));
        }
        return sum;
    }

    unsigned int leadingLength = 0;
    std::vector<double> leadingWeights;        // [k][v]
    std::vector<unsigned int> leadingIndices;  // [k][v], a row of the map
    unsigned int bandLow = 0;
    unsigned int bandHigh = 0;
    std::vector<float> band;  // [j - bandLow][v]
    bool anyTrailing = false;
    double trailingRatio = 0.0;
    double trailingFloor = 0.0;
};

// Largest magnitude and smallest value of every column, and of the whole map; false when the map
// holds an infinity or NaN.
bool columnRanges(const arma::Mat<float>& map, std::vector<double>& largest,
                  std::vector<double>& smallest, double& largestOfAll) {
    largest.assign(map.n_cols, 0.0);
    smallest.assign(map.n_cols, 0.0);
    largestOfAll = 0.0;
    bool finite = true;
    for (arma::uword c = 0; c < map.n_cols; ++c) {
        const float* x = map.colptr(c);
        // Four independent running extremes, free of branches, so that the loop vectorises; a
        // NaN fails the comparison with FLT_MAX.
        float high[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float low[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
        bool columnFinite = true;
        arma::uword k = 0;
        for (; k + 4 <= map.n_rows; k += 4) {
            for (unsigned int q = 0; q < 4; ++q) {
                const float value = x[k + q];
                const float magnitude = std::fabs(value);
                high[q] = magnitude > high[q] ? magnitude : high[q];
                low[q] = value < low[q] ? value : low[q];
                columnFinite &= magnitude <= FLT_MAX;
            }
        }
        for (; k < map.n_rows; ++k) {
            const float magnitude = std::fabs(x[k]);
            high[0] = magnitude > high[0] ? magnitude : high[0];
            low[0] = x[k] < low[0] ? x[k] : low[0];
            columnFinite &= magnitude <= FLT_MAX;
        }
        finite = finite && columnFinite;
        largest[c] = std::max(std::max(high[0], high[1]), std::max(high[2], high[3]));
        smallest[c] = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
        largestOfAll = std::max(largestOfAll, largest[c]);
    }
    return finite;
}

}  // namespace

double ChargeTransfer::detail::roundedToFloat(double y) { return ::roundedToFloat(y); }

double ChargeTransfer::detail::roundedToFloatInRange(double y) {
    return ::roundedToFloatInRange(y);
}

void ChargeTransfer::detail::roundedToFloatInRange(const double (&y)[2], double (&rounded)[2]) {
    const Double2 result = ::roundedToFloatInRange(Double2{y[0], y[1]});
    rounded[0] = result[0];
    rounded[1] = result[1];
}

double ChargeTransfer::workspaceBytes(double numRows, double numColumns) {
    // Per column: its largest and smallest value (two doubles). Per row: the log-factorial
    // window (two doubles), the arguments (one), the weights of the block's kBlockRows rows (one
    // each) and, at most, their leading terms (a double and an index each) and band (a float
    // each). The all-terms path needs less.
    const double perColumn = 2.0 * sizeof(double);
    const double perRow = (3.0 + kBlockRows) * sizeof(double) +
                          kBlockRows * (sizeof(double) + sizeof(unsigned int) + sizeof(float));
    return perColumn * numColumns + perRow * numRows;
}

void ChargeTransfer::applyClosedForm(arma::Mat<float>& map, unsigned int zeroPointRow, double cte) {
    const unsigned int numRows = static_cast<unsigned int>(map.n_rows);
    const arma::uword numColumns = map.n_cols;
    if (numRows == 0 || numColumns == 0) {
        return;
    }
    std::vector<double> largest;
    std::vector<double> smallest;
    double largestOfAll = 0.0;
    if (!columnRanges(map, largest, smallest, largestOfAll)) {
        applyClosedFormAllTerms(map, zeroPointRow, cte);
        return;
    }

    CteWeights weights(zeroPointRow, numRows, cte);
    RowBlock block;
    // Blocks of rows from the top down; every sum of a block reads only rows at or below the
    // block's top, which hold their values from before the call until the block's column is
    // written.
    for (unsigned int blockEnd = numRows; blockEnd > 0;) {
        block.count = std::min(kBlockRows, blockEnd);
        block.blockStart = blockEnd - block.count;
        for (unsigned int v = 0; v < kBlockRows; ++v) {
            if (v < block.count) {
                weights.computeRow(block.blockStart + v, block.rows[v]);
            } else {
                block.rows[v].first = 1;
                block.rows[v].last = 0;
                block.rows[v].total = 0.0;
            }
        }
        block.prepare(numRows);
        const bool fast = block.staysFinite(largestOfAll);
        for (arma::uword c = 0; c < numColumns; ++c) {
            if (fast) {
                block.sumColumn(map.colptr(c), largest[c], smallest[c]);
            } else {
                block.sumColumnAllTerms(map.colptr(c));
            }
        }
        blockEnd = block.blockStart;
    }
}

void ChargeTransfer::applyClosedFormAllTerms(arma::Mat<float>& map, unsigned int zeroPointRow,
                                             double cte) {
    const unsigned int numRows = static_cast<unsigned int>(map.n_rows);
    CteWeights weights(zeroPointRow, numRows, cte);
    RowWeights row;
    // Rows from the top down, so that every row is computed from values from before the call.
    for (unsigned int r = numRows; r-- > 0;) {
        weights.computeRow(r, row);
        for (arma::uword c = 0; c < map.n_cols; ++c) {
            float* x = map.colptr(c);
            float sum = 0.0f;
            for (unsigned int j = row.first; j <= row.last; ++j) {
                sum += static_cast<float>(row.weight[j]) * x[j];
            }
            x[r] = sum;
        }
    }
}
