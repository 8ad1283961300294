#ifndef CHARGE_TRANSFER_H
#define CHARGE_TRANSFER_H

namespace arma {
template <typename eT>
class Mat;
}

// Charge-transfer inefficiency in closed form, for Detector::applyCte: the read-out effect that
// has a unit of its own beside DetectorEffects, for the length of its exactness argument. The map
// holds electrons, row 0 next to the read-out register; CTE is the fraction kept per transfer.
namespace ChargeTransfer {

// Replaces every row r of `map` (sub-field row r lying in CCD row zeroPointRow + r) by
//   new(r, c) = sum over j = 0 ... r, ascending, of w(n, i) * map(j, c),
// with n = zeroPointRow + r, i = zeroPointRow + j and the single-precision weight
//   w(n, i) = float(exp(ln B(n, i) + (i + 1) ln CTE + (n - i) ln d)),  d = float(1 - CTE),
// every product and partial sum rounded to single precision, rows computed from the values from
// before the call. The result is bit for bit that of the plain sums over every non-zero weight
// (the reference below), but the terms far from the run of significant weights cost no
// arithmetic on subnormal numbers and memory does not grow with zeroPointRow.
void applyClosedForm(arma::Mat<float>& map, unsigned int zeroPointRow, double cte);

// The most bytes of work space applyClosedForm allocates for a map of numRows x numColumns, for
// callers that check the memory of an exposure beforehand.
double workspaceBytes(double numRows, double numColumns);

// The plain sums themselves: every non-zero weight, in single precision, in ascending order.
// Used for maps holding infinities or NaN, where the arithmetic of the fast path does not apply.
void applyClosedFormAllTerms(arma::Mat<float>& map, unsigned int zeroPointRow, double cte);

// The rounding by hand that the fast path's exact sums rest on, reachable for tests: the value
// that static_cast<float>(y) stores, as a double, except that a result of 0 is always +0.
// roundedToFloatInRange needs |y| below halfway between FLT_MAX and 2^128; roundedToFloat takes
// any y.
namespace detail {
double roundedToFloat(double y);
double roundedToFloatInRange(double y);
// The two-lane version, on y[0] and y[1].
void roundedToFloatInRange(const double (&y)[2], double (&rounded)[2]);
}  // namespace detail

}  // namespace ChargeTransfer

#endif
