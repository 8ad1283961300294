#ifndef DETECTOR_EFFECTS_H
#define DETECTOR_EFFECTS_H

#include "Exceptions.h"

#include <armadillo>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

// What a CCD does to the light on its maps, as free functions a reader can test alone: the
// sub-pixel block sums that integrate light into pixels, the correlated noise and rescaling of the
// flat field, the search of a map for its first element that fails a check, and the read-out
// effects (full-well bleeding, open-shutter smearing, gain, offset, rounding down, digital
// saturation). Charge-transfer inefficiency is its own unit, ChargeTransfer. Detector reads the
// configuration, calls these, words the refusals and logs.
//
// Maps are single-precision, indexed (row, column); row 0 lies next to the read-out register, so
// charge moves along a column. Values are photons before the quantum efficiency, electrons after
// it and ADU after the gain; levels and offsets are in the units of the map they act on. Every
// function changes only the maps it is given, in the order of operations stated: the detector's
// images are part of the interface, bit for bit.
namespace DetectorEffects {

// ---- Light integration and flat field ----------------------------------------------------------

// target(i, j) = single-precision sum of the blockSize x blockSize block of source at
// (i * blockSize, j * blockSize), for every element of target: the columns of a block are summed
// one by one, each added to the element in turn. The target's shape sets the number of blocks;
// source must cover them (at least target.n_rows * blockSize rows and target.n_cols * blockSize
// columns). A block size of 0 gives zeros.
void sumBlocks(const arma::Mat<float>& source, unsigned int blockSize, arma::Mat<float>& target);

// sumBlocks, then every element divided by the block's element count blockSize^2 in single
// precision: the block means.
void averageBlocks(const arma::Mat<float>& source, unsigned int blockSize,
                   arma::Mat<float>& target);

// Fills `noise` (resized to rows x columns) with spatially correlated noise: normal deviates of
// an mt19937 engine seeded with `seed`, drawn row by row over a grid of 2 rows x 2 columns and
// damped by 1 / (row^2 + column^2 + 1), transformed by one real-to-complex FFT; the map is the
// real part of its top-left rows x columns block. The scale is arbitrary (see
// rescaleToPeakToPeak). Throws std::length_error when the grid's sides pass the int range of the
// transform, std::bad_alloc when its memory is not available.
void drawCorrelatedNoise(std::uint32_t seed, arma::uword rows, arma::uword columns,
                         arma::Mat<float>& noise);

// The bytes of the transform grid that drawCorrelatedNoise allocates, and frees before it
// returns, for a rows x columns map: its only allocation besides resizing `noise`. In double
// precision, so that sizes beyond any memory still compare.
double correlatedNoiseBytes(double rows, double columns);

// Maps [min, max] of the map linearly onto [1 - peakToPeak, 1], in single precision and in this
// order: subtract min, divide by (max - min), multiply by peakToPeak, add (1 - peakToPeak) formed
// in double. A constant map (max = min, nothing to rescale) becomes all ones; an empty one stays
// empty.
void rescaleToPeakToPeak(arma::Mat<float>& map, double peakToPeak);

// ---- Checks of a whole map --------------------------------------------------------------------

// Whether a value is NaN or infinite. A function object rather than a function, so that the
// passes of firstFailingElement inline it.
inline constexpr auto isNotFinite = [](float value) {
    return !(std::fabs(value) <= std::numeric_limits<float>::max());
};

// The (row, column) of the first element, rows outer and columns inner, for which fails(value)
// holds; none when no element fails, at the cost of one pass in storage order.
template <typename Fails>
std::optional<std::pair<arma::uword, arma::uword>> firstFailingElement(const arma::Mat<float>& map,
                                                                       Fails fails) {
    // A flag per lane of a fixed block, so that the pass vectorises.
    constexpr arma::uword kLanes = 16;
    std::array<int, kLanes> lanes{};
    const float* element = map.memptr();
    arma::uword i = 0;
    for (; i + kLanes <= map.n_elem; i += kLanes) {
        for (arma::uword lane = 0; lane < kLanes; ++lane) {
            lanes[lane] |= fails(element[i + lane]);
        }
    }
    int anyFails = 0;
    for (const int lane : lanes) {
        anyFails |= lane;
    }
    for (; i < map.n_elem; ++i) {
        anyFails |= fails(element[i]);
    }
    if (anyFails) {
        for (arma::uword row = 0; row < map.n_rows; ++row) {
            for (arma::uword column = 0; column < map.n_cols; ++column) {
                if (fails(map(row, column))) {
                    return std::make_pair(row, column);
                }
            }
        }
    }
    return std::nullopt;
}

// Throws IllegalArgumentException with describe(row, column, value) for the element that
// firstFailingElement finds.
template <typename Fails, typename Describe>
void requireNoElementFails(const arma::Mat<float>& map, Fails fails, Describe describe) {
    if (const auto failing = firstFailingElement(map, fails)) {
        const auto [row, column] = *failing;
        throw IllegalArgumentException(describe(row, column, map(row, column)));
    }
}

// Calls visit(element) for every element of the map, rows outer and columns inner: the order in
// which the detector draws its noise engines.
template <typename Visit>
void forEachElementRowByRow(arma::Mat<float>& map, Visit visit) {
    for (arma::uword row = 0; row < map.n_rows; ++row) {
        for (arma::uword column = 0; column < map.n_cols; ++column) {
            visit(map(row, column));
        }
    }
}

// ---- Read-out effects, in the order of a read-out -----------------------------------------------

// Full-well bleeding along the columns: every element above fullWell (compared in double), rows
// ascending outer and columns inner, sends half its excess towards higher rows and half towards
// lower ones. Towards higher rows elements at or above the level are passed over with the carry
// (they bleed on their own turn); towards lower rows every element takes the carry. An element
// that cannot absorb it is lowered to the level and carries its excess on; what passes the first
// or last row is lost. Sums formed in double and stored as float; the level as float inside the
// passes. Afterwards no element lies above the level.
void bleedAboveFullWell(arma::Mat<float>& map, std::uint64_t fullWell);

// Open-shutter smearing: m = the column means of `pixels` taken before any change, times
// readoutToExposureRatio (the read-out time over the exposure time, in single precision), is
// added to every row of `pixels` and then of `smearingRows` (same column count). A map without
// rows has no light to smear and changes nothing.
void addOpenShutterSmear(arma::Mat<float>& pixels, arma::Mat<float>& smearingRows,
                         float readoutToExposureRatio);

// Electrons to ADU: every element divided by the gain (electrons per ADU), a true division, not
// a multiplication by its reciprocal, which differs in the last bit for some values.
void divideByGain(arma::Mat<float>& map, float gain);

// The electronic offset (ADU) added to every element.
void addOffset(arma::Mat<float>& map, float offset);

// Every element rounded down to a whole number (towards minus infinity for negative values).
void roundDown(arma::Mat<float>& map);

// Digital saturation: every element above the limit (ADU) becomes the limit; NaN stays NaN.
void clipAbove(arma::Mat<float>& map, float limit);

}  // namespace DetectorEffects

#endif
