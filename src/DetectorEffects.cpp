#include "DetectorEffects.h"

#include "FftwHandles.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>

namespace DetectorEffects {

// ---- Light integration and flat field ----------------------------------------------------------

// One pass over source in its storage order (column by column).
void sumBlocks(const arma::Mat<float>& source, unsigned int blockSize, arma::Mat<float>& target) {
    target.zeros();
    const arma::uword numRows = target.n_rows;
    for (arma::uword j = 0; j < target.n_cols; ++j) {
        float* targetColumn = target.colptr(j);
        for (unsigned int dc = 0; dc < blockSize; ++dc) {
            const float* sourceColumn = source.colptr(j * blockSize + dc);
            for (arma::uword i = 0; i < numRows; ++i) {
                const float* block = sourceColumn + i * blockSize;
                float sum = 0.0f;
                for (unsigned int dr = 0; dr < blockSize; ++dr) {
                    sum += block[dr];
                }
                targetColumn[i] += sum;
            }
        }
    }
}

void averageBlocks(const arma::Mat<float>& source, unsigned int blockSize,
                   arma::Mat<float>& target) {
    sumBlocks(source, blockSize, target);
    target /= static_cast<float>(blockSize * blockSize);
}

namespace {

// The correlated noise's transform grid of a rows x columns map, in whole numbers to allocate it
// and in double precision to count it: 2 rows x 2 columns, each row padded to the half spectrum's
// 2 (C / 2 + 1) floats.
template <typename Number>
struct NoiseGrid {
    NoiseGrid(Number mapRows, Number mapColumns)
        : rows(2 * mapRows),
          columns(2 * mapColumns),
          spectrumColumns(columns / 2 + 1),
          paddedColumns(2 * spectrumColumns) {}

    Number rows, columns, spectrumColumns, paddedColumns;
};

}  // namespace

double correlatedNoiseBytes(double rows, double columns) {
    const NoiseGrid<double> grid(rows, columns);
    return sizeof(float) * grid.rows * grid.paddedColumns;
}

void drawCorrelatedNoise(std::uint32_t seed, arma::uword rows, arma::uword columns,
                         arma::Mat<float>& noise) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);

    // The grid is real, so the real parts of its inverse transform are those of its forward one
    // up to the normalisation, which the rescaling cancels: one in-place real-to-complex
    // transform gives them. Its rows are filled in the order the deviates are drawn.
    const auto [gridRows, gridColumns, spectrumColumns, paddedColumns] =
        NoiseGrid<std::uint64_t>(rows, columns);
    if (gridRows > std::numeric_limits<int>::max() ||
        gridColumns > std::numeric_limits<int>::max()) {
        throw std::length_error("Detector: flat-field grid of " + std::to_string(gridRows) + " x " +
                                std::to_string(gridColumns) + " too large to transform");
    }
    // correlatedNoiseBytes() counts this allocation: a change here changes it too.
    FftwHandles::HugeRealArray grid = FftwHandles::allocateHugeReal(gridRows * paddedColumns);
    if (!grid) {
        throw std::bad_alloc();
    }
    fftwf_complex* spectrum = reinterpret_cast<fftwf_complex*>(grid.get());
    const FftwHandles::Plan plan(fftwf_plan_dft_r2c_2d(static_cast<int>(gridRows),
                                                       static_cast<int>(gridColumns), grid.get(),
                                                       spectrum, FFTW_ESTIMATE));
    if (!plan) {
        throw std::runtime_error("Detector: cannot plan the flat field's transform");
    }
    for (std::uint64_t i = 0; i < gridRows; ++i) {
        float* gridRow = grid.get() + i * paddedColumns;
        for (std::uint64_t j = 0; j < gridColumns; ++j) {
            const double row = static_cast<double>(i);
            const double column = static_cast<double>(j);
            const double g = normal(engine);
            gridRow[j] = static_cast<float>(g / (column * column + row * row + 1.0));
        }
        // The padding is not transformed; zeroed so that no uninitialised value is ever read.
        std::fill(gridRow + gridColumns, gridRow + paddedColumns, 0.0f);
    }
    fftwf_execute(plan.get());

    // The top-left block of the half spectrum, row-major, into the column-major map in square
    // tiles that keep both sides in cache.
    constexpr arma::uword kTile = 32;
    noise.set_size(rows, columns);
    for (arma::uword rowStart = 0; rowStart < rows; rowStart += kTile) {
        const arma::uword rowEnd = std::min(rowStart + kTile, rows);
        for (arma::uword columnStart = 0; columnStart < columns; columnStart += kTile) {
            const arma::uword columnEnd = std::min(columnStart + kTile, columns);
            for (arma::uword j = columnStart; j < columnEnd; ++j) {
                float* noiseColumn = noise.colptr(j);
                for (arma::uword i = rowStart; i < rowEnd; ++i) {
                    noiseColumn[i] = spectrum[i * spectrumColumns + j][0];
                }
            }
        }
    }
}

void rescaleToPeakToPeak(arma::Mat<float>& map, double peakToPeak) {
    if (map.is_empty()) {
        return;
    }
    const float minimum = map.min();
    const float maximum = map.max();
    if (maximum > minimum) {
        map -= minimum;
        map /= (maximum - minimum);
        map *= static_cast<float>(peakToPeak);
        map += static_cast<float>(1.0 - peakToPeak);
    } else {
        map.ones();
    }
}

// ---- Read-out effects ---------------------------------------------------------------------------

void bleedAboveFullWell(arma::Mat<float>& map, std::uint64_t fullWell) {
    const double level = static_cast<double>(fullWell);
    const float levelFloat = static_cast<float>(fullWell);
    const arma::uword numRows = map.n_rows;

    // Adds the carry to `element`; returns whether the element absorbed it. Otherwise the element
    // is lowered to the level and `carry` becomes its excess.
    auto absorb = [levelFloat](float& element, double& carry) {
        element = static_cast<float>(static_cast<double>(element) + carry);
        if (element <= levelFloat) {
            return true;
        }
        carry = element - levelFloat;
        element = static_cast<float>(static_cast<double>(element) - carry);
        return false;
    };

    for (arma::uword r = 0; r < numRows; ++r) {
        for (arma::uword c = 0; c < map.n_cols; ++c) {
            float& trigger = map(r, c);
            if (!(static_cast<double>(trigger) > level)) {
                continue;
            }
            const double halfExcess = (static_cast<double>(trigger) - level) * 0.5;

            // Towards higher rows: elements at or above the level are passed over with the carry
            // unchanged (they bleed on their own turn, later in the ascending order).
            double carry = halfExcess;
            trigger = static_cast<float>(static_cast<double>(trigger) - carry);
            for (arma::uword k = r + 1; k < numRows; ++k) {
                float& element = map(k, c);
                if (element >= levelFloat) {
                    continue;
                }
                if (absorb(element, carry)) {
                    break;
                }
            }

            // Towards lower rows: every element takes the carry and passes its excess on.
            carry = halfExcess;
            trigger = static_cast<float>(static_cast<double>(trigger) - carry);
            for (arma::uword k = r; k-- > 0;) {
                if (absorb(map(k, c), carry)) {
                    break;
                }
            }
        }
    }
}

void addOpenShutterSmear(arma::Mat<float>& pixels, arma::Mat<float>& smearingRows,
                         float readoutToExposureRatio) {
    // The mean over no rows is no row vector at all.
    if (pixels.n_rows == 0) {
        return;
    }
    arma::Row<float> smear = arma::mean(pixels, 0);
    smear *= readoutToExposureRatio;
    pixels.each_row() += smear;
    // Armadillo takes a column pointer even of a map without rows (a null reference), so a
    // detector without smearing rows skips the step.
    if (smearingRows.n_rows > 0) {
        smearingRows.each_row() += smear;
    }
}

void divideByGain(arma::Mat<float>& map, float gain) {
    map.transform([gain](float value) { return value / gain; });
}

void addOffset(arma::Mat<float>& map, float offset) { map += offset; }

void roundDown(arma::Mat<float>& map) {
    map.transform([](float value) { return std::floor(value); });
}

void clipAbove(arma::Mat<float>& map, float limit) {
    map.transform([limit](float value) { return value > limit ? limit : value; });
}

}  // namespace DetectorEffects
