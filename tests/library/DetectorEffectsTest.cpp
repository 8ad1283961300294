// The detector's effects on small maps, without a chain or a file: block sums and their
// conservation, the flat field's correlated noise (and the bytes it allocates) and rescaling, the
// search for the first element of a map that fails a check, and the read-out effects in worked
// examples and at their edges (empty maps, levels at and below 0, a single row), with the
// conservation of the charge that full-well bleeding moves. Charge transfer is tested in
// ChargeTransferTest.cpp.
#include "AllocationCount.h"
#include "DetectorEffects.h"
#include "Exceptions.h"
#include "FftwHandles.h"
#include "MapComparison.h"

#include <armadillo>
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace detector_effects_test {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float k2To24 = 16777216.0f;  // above it, float no longer holds every integer
constexpr float kHalfOf3UlpsOf100 = 3.0f / 262144.0f;  // 1.5 ulps of 100, 2^-17 each
constexpr float k3UlpsAbove100 = 100.0f + 2.0f * kHalfOf3UlpsOf100;

// Whole numbers in [low, high]: every sum the effects form of them is exact in single precision.
arma::Mat<float> randomWholeMap(arma::uword rows, arma::uword columns, int low, int high,
                                unsigned int seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> distribution(low, high);
    arma::Mat<float> map(rows, columns);
    for (float& element : map) {
        element = static_cast<float>(distribution(engine));
    }
    return map;
}

// A matrix from its rows; also for a single element, where arma::Mat's own braces are ambiguous.
arma::Mat<float> matrix(std::initializer_list<std::initializer_list<float>> rows) {
    return arma::Mat<float>(rows);
}

double sumInDouble(const arma::Mat<float>& map) {
    return arma::accu(arma::conv_to<arma::mat>::from(map));
}

// ---- Block sums
// ----------------------------------------------------------------------------------

TEST(DetectorEffectsBlockSums, WorkedExamples) {
    struct Case {
        const char* name;
        arma::Mat<float> source;
        unsigned int blockSize;
        arma::uword targetRows;
        arma::uword targetColumns;
        arma::Mat<float> expected;
    };
    const Case cases[] = {
        {"ones, blocks of 2", arma::Mat<float>(4, 4, arma::fill::ones), 2, 2, 2,
         arma::Mat<float>(2, 2, arma::fill::value(4.0f))},
        {"identity, blocks of 3: the block size on the diagonal",
         arma::Mat<float>(6, 6, arma::fill::eye), 3, 2, 2, matrix({{3, 0}, {0, 3}})},
        {"more columns than rows", matrix({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}), 2, 1, 3,
         matrix({{18, 26, 34}})},
        {"blocks of 1 copy the source", matrix({{1.5f, -2}, {3, 4}}), 1, 2, 2,
         matrix({{1.5f, -2}, {3, 4}})},
        {"rows and columns beyond the last block are left out",
         matrix({{1, 2, 100}, {3, 4, 100}, {100, 100, 100}}), 2, 1, 1, matrix({{10}})},
        // Summed element by element, in either order, the 1 next to 2^24 would be lost twice.
        {"each column of a block is summed on its own, then added", matrix({{k2To24, 1}, {1, 1}}),
         2, 1, 1, matrix({{k2To24 + 2}})},
        {"a column of a block is summed in single precision: 2^24 + 1 + 1 stays 2^24",
         matrix({{k2To24, 0, 0}, {1, 0, 0}, {1, 0, 0}}), 3, 1, 1, matrix({{k2To24}})},
        {"blocks of 0 give zeros", arma::Mat<float>(2, 2, arma::fill::ones), 0, 2, 2,
         arma::Mat<float>(2, 2, arma::fill::zeros)},
        {"no blocks", arma::Mat<float>(), 3, 0, 0, arma::Mat<float>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever the target held before is overwritten.
        arma::Mat<float> target(c.targetRows, c.targetColumns, arma::fill::value(99.0f));
        const arma::Mat<float> source = c.source;
        DetectorEffects::sumBlocks(source, c.blockSize, target);
        EXPECT_TRUE(bitIdentical(c.expected, target)) << target;
        EXPECT_TRUE(bitIdentical(c.source, source));
    }
}

TEST(DetectorEffectsBlockSums, ConserveTheChargeOverAGridOfShapes) {
    // Whole numbers keep every single-precision sum exact, so the totals must agree exactly.
    unsigned int seed = 0;
    for (arma::uword blockRows : {1u, 2u, 5u}) {
        for (arma::uword blockColumns : {1u, 3u, 4u}) {
            for (unsigned int blockSize : {1u, 2u, 3u, 4u}) {
                SCOPED_TRACE(std::to_string(blockRows) + " x " + std::to_string(blockColumns) +
                             " blocks of " + std::to_string(blockSize));
                const arma::Mat<float> source = randomWholeMap(
                    blockRows * blockSize, blockColumns * blockSize, 0, 1000, ++seed);
                arma::Mat<float> target(blockRows, blockColumns);
                DetectorEffects::sumBlocks(source, blockSize, target);
                EXPECT_EQ(sumInDouble(source), sumInDouble(target));
                for (arma::uword i = 0; i < blockRows; ++i) {
                    for (arma::uword j = 0; j < blockColumns; ++j) {
                        const arma::Mat<float> block =
                            source.submat(i * blockSize, j * blockSize, (i + 1) * blockSize - 1,
                                          (j + 1) * blockSize - 1);
                        EXPECT_EQ(sumInDouble(block), target(i, j))
                            << "pixel (" << i << ", " << j << ")";
                    }
                }
            }
        }
    }
}

TEST(DetectorEffectsBlockSums, AveragesAreTheBlockMeans) {
    struct Case {
        const char* name;
        arma::Mat<float> source;
        unsigned int blockSize;
        arma::Mat<float> expected;
    };
    const Case cases[] = {
        {"one block", matrix({{1, 2}, {3, 6}}), 2, matrix({{3}})},
        {"two blocks of 2", matrix({{1, 1, 0, 2}, {1, 1, 4, 6}}), 2, matrix({{1, 3}})},
        {"blocks of 1", matrix({{0.25f, 7}}), 1, matrix({{0.25f, 7}})},
        // 17 / 9, not 17 times the single-precision 1 / 9 (1.88888896).
        {"blocks of 3: a true division", matrix({{1, 2, 3}, {4, 5, 2}, {0, 0, 0}}), 3,
         matrix({{1.88888884f}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arma::Mat<float> target(c.expected.n_rows, c.expected.n_cols);
        DetectorEffects::averageBlocks(c.source, c.blockSize, target);
        EXPECT_TRUE(bitIdentical(c.expected, target)) << target;
    }
    // A flat field of ones has pixel means of exactly one, whatever the block size.
    for (unsigned int blockSize = 1; blockSize <= 7; ++blockSize) {
        SCOPED_TRACE("blocks of " + std::to_string(blockSize) + " on ones");
        arma::Mat<float> target(2, 3);
        DetectorEffects::averageBlocks(
            arma::Mat<float>(2 * blockSize, 3 * blockSize, arma::fill::ones), blockSize, target);
        EXPECT_TRUE(bitIdentical(arma::Mat<float>(2, 3, arma::fill::ones), target));
    }
}

// ---- Flat field
// ----------------------------------------------------------------------------------

TEST(DetectorEffectsFlatfield, CorrelatedNoiseDependsOnlyOnItsSeed) {
    struct Case {
        arma::uword rows;
        arma::uword columns;
    };
    const Case cases[] = {{1, 1}, {3, 5}, {8, 2}, {16, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
        arma::Mat<float> first(7, 7, arma::fill::ones);  // resized to the requested shape
        arma::Mat<float> second;
        arma::Mat<float> otherSeed;
        DetectorEffects::drawCorrelatedNoise(12345, c.rows, c.columns, first);
        DetectorEffects::drawCorrelatedNoise(12345, c.rows, c.columns, second);
        DetectorEffects::drawCorrelatedNoise(12346, c.rows, c.columns, otherSeed);
        EXPECT_EQ(c.rows, first.n_rows);
        EXPECT_EQ(c.columns, first.n_cols);
        EXPECT_TRUE(first.is_finite());
        EXPECT_TRUE(bitIdentical(first, second));
        EXPECT_FALSE(bitIdentical(first, otherSeed));
    }
}

// The correlated noise written plainly: the damped deviates on the padded grid, row by row, one
// in-place real-to-complex transform, and the real parts of the top-left block element by element.
arma::Mat<float> plainCorrelatedNoise(std::uint32_t seed, arma::uword rows, arma::uword columns) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    const arma::uword gridRows = 2 * rows, gridColumns = 2 * columns;
    const arma::uword spectrumColumns = gridColumns / 2 + 1;
    // Aligned as the library's grid, so that the transform takes the same code path.
    const FftwHandles::RealArray grid = FftwHandles::allocateReal(gridRows * 2 * spectrumColumns);
    std::fill(grid.get(), grid.get() + gridRows * 2 * spectrumColumns, 0.0f);
    for (arma::uword i = 0; i < gridRows; ++i) {
        for (arma::uword j = 0; j < gridColumns; ++j) {
            const double damping = static_cast<double>(j) * static_cast<double>(j) +
                                   static_cast<double>(i) * static_cast<double>(i) + 1.0;
            grid[i * 2 * spectrumColumns + j] = static_cast<float>(normal(engine) / damping);
        }
    }
    fftwf_complex* spectrum = reinterpret_cast<fftwf_complex*>(grid.get());
    const FftwHandles::Plan plan(fftwf_plan_dft_r2c_2d(static_cast<int>(gridRows),
                                                       static_cast<int>(gridColumns), grid.get(),
                                                       spectrum, FFTW_ESTIMATE));
    fftwf_execute(plan.get());
    arma::Mat<float> noise(rows, columns);
    for (arma::uword i = 0; i < rows; ++i) {
        for (arma::uword j = 0; j < columns; ++j) {
            noise(i, j) = spectrum[i * spectrumColumns + j][0];
        }
    }
    return noise;
}

TEST(DetectorEffectsFlatfield, CorrelatedNoiseMatchesThePlainAlgorithmBitForBit) {
    // Shapes below, at and across the copy's 32 x 32 tiles.
    const struct {
        arma::uword rows, columns;
    } cases[] = {{1, 1}, {3, 5}, {32, 32}, {33, 70}, {70, 3}};
    std::uint32_t seed = 17;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
        arma::Mat<float> noise;
        DetectorEffects::drawCorrelatedNoise(++seed, c.rows, c.columns, noise);
        EXPECT_TRUE(bitIdentical(plainCorrelatedNoise(seed, c.rows, c.columns), noise));
    }
}

TEST(DetectorEffectsFlatfield, CorrelatedNoiseBytesIsWhatTheNoiseAllocates) {
    const struct {
        arma::uword rows, columns;
    } cases[] = {{1, 1}, {3, 5}, {32, 32}, {33, 70}, {70, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
        arma::Mat<float> noise(c.rows, c.columns);  // of its final shape: not allocated again
        AllocationCount count;
        DetectorEffects::drawCorrelatedNoise(5, c.rows, c.columns, noise);
        EXPECT_EQ(DetectorEffects::correlatedNoiseBytes(c.rows, c.columns), count.bytes());
    }
}

TEST(DetectorEffectsFlatfield, CorrelatedNoiseIsSmoothBetweenNeighbours) {
    // The damping of the high frequencies correlates neighbouring elements (above 0.9 for these
    // seeds); white noise of 32 x 32 would give 0 +- 0.03, so 0.5 separates the two clearly.
    constexpr arma::uword kSide = 32;
    constexpr double kSmallestNeighbourCorrelation = 0.5;
    for (std::uint32_t seed : {1u, 2u, 3u, 42u, 12345u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        arma::Mat<float> noise;
        DetectorEffects::drawCorrelatedNoise(seed, kSide, kSide, noise);
        arma::mat centred = arma::conv_to<arma::mat>::from(noise);
        centred -= arma::mean(arma::vectorise(centred));
        const double variance = arma::accu(centred % centred);
        const double alongColumns =
            arma::accu(centred.rows(0, kSide - 2) % centred.rows(1, kSide - 1));
        const double alongRows =
            arma::accu(centred.cols(0, kSide - 2) % centred.cols(1, kSide - 1));
        EXPECT_GT(alongColumns / variance, kSmallestNeighbourCorrelation);
        EXPECT_GT(alongRows / variance, kSmallestNeighbourCorrelation);
    }
}

TEST(DetectorEffectsFlatfield, GridBeyondTheTransformsRangeIsRefusedBeforeAllocating) {
    // Twice 2^30 sides pass the int sizes of the transform; nothing of that size is allocated.
    constexpr arma::uword kHalfBeyondInt = arma::uword{1} << 30;
    struct Case {
        arma::uword rows;
        arma::uword columns;
        const char* expected;
    };
    const Case cases[] = {
        {kHalfBeyondInt, 1, "Detector: flat-field grid of 2147483648 x 2 too large to transform"},
        {1, kHalfBeyondInt, "Detector: flat-field grid of 2 x 2147483648 too large to transform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        arma::Mat<float> noise(2, 2, arma::fill::ones);
        try {
            DetectorEffects::drawCorrelatedNoise(1, c.rows, c.columns, noise);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::length_error& e) {
            EXPECT_STREQ(c.expected, e.what());
        }
        EXPECT_TRUE(bitIdentical(arma::Mat<float>(2, 2, arma::fill::ones), noise));
    }
}

TEST(DetectorEffectsFlatfield, RescalingMapsTheExtremesOntoThePeakToPeakRange) {
    struct Case {
        const char* name;
        arma::Mat<float> map;
        double peakToPeak;
        arma::Mat<float> expected;
    };
    const Case cases[] = {
        {"worked example", matrix({{0, 1}, {2, 4}}), 0.5, matrix({{0.5f, 0.625f}, {0.75f, 1.0f}})},
        // 1 / 7 times 0.6 rounds otherwise than 1 times 0.6 / 7, and 1 - 0.6 in single precision
        // gives 0.399999976.
        {"divided, then multiplied, the offset formed in double", matrix({{0, 1, 7}}), 0.6,
         matrix({{0.400000006f, 0.485714316f, 1.0f}})},
        {"negative values", matrix({{-3, -1, 1}}), 0.25, matrix({{0.75f, 0.875f, 1.0f}})},
        {"no amplitude: all ones", matrix({{-7, 2, 40}}), 0.0,
         arma::Mat<float>(1, 3, arma::fill::ones)},
        {"a negative amplitude turns the range over", matrix({{0, 2}}), -0.5,
         matrix({{1.5f, 1.0f}})},
        {"constant map: all ones", arma::Mat<float>(2, 3, arma::fill::value(-4.0f)), 0.3,
         arma::Mat<float>(2, 3, arma::fill::ones)},
        {"single element: all ones", matrix({{12}}), 0.3, matrix({{1}})},
        {"empty map", arma::Mat<float>(), 0.3, arma::Mat<float>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arma::Mat<float> map = c.map;
        DetectorEffects::rescaleToPeakToPeak(map, c.peakToPeak);
        EXPECT_TRUE(bitIdentical(c.expected, map)) << map;
    }
    // On noise the smallest element lands exactly on 1 - peakToPeak and the largest next to 1.
    constexpr float kOneUlpBelowOne = 1.0f - std::numeric_limits<float>::epsilon() / 2;
    constexpr float kOneUlpAboveOne = 1.0f + std::numeric_limits<float>::epsilon();
    for (double peakToPeak : {0.01, 0.1, 0.3}) {
        SCOPED_TRACE("peak to peak " + std::to_string(peakToPeak));
        arma::Mat<float> map;
        DetectorEffects::drawCorrelatedNoise(7, 10, 12, map);
        DetectorEffects::rescaleToPeakToPeak(map, peakToPeak);
        EXPECT_EQ(static_cast<float>(1.0 - peakToPeak), map.min());
        EXPECT_GE(map.max(), kOneUlpBelowOne);
        EXPECT_LE(map.max(), kOneUlpAboveOne);
    }
}

// ---- Checks of a whole map
// ------------------------------------------------------------------------

// The first failing element written plainly: every element, rows outer and columns inner.
template <typename Fails>
std::optional<std::pair<arma::uword, arma::uword>> plainFirstFailingElement(
    const arma::Mat<float>& map, Fails fails) {
    for (arma::uword row = 0; row < map.n_rows; ++row) {
        for (arma::uword column = 0; column < map.n_cols; ++column) {
            if (fails(map(row, column))) {
                return std::make_pair(row, column);
            }
        }
    }
    return std::nullopt;
}

std::string positionText(const std::optional<std::pair<arma::uword, arma::uword>>& position) {
    return position ? "(" + std::to_string(position->first) + ", " +
                          std::to_string(position->second) + ")"
                    : "none";
}

TEST(DetectorEffectsMapChecks, FirstFailingElementMatchesThePlainSearch) {
    // Shapes below, at and across the blocks of 16 elements of the first pass, with up to three
    // failing elements whose order in storage (column by column) is not the order searched.
    const struct {
        arma::uword rows, columns;
    } shapes[] = {{0, 0}, {1, 1}, {3, 5}, {4, 4}, {5, 7}, {17, 3}, {1, 40}, {40, 1}, {9, 9}};
    const float failingValues[] = {kNaN, kInfinity, -kInfinity, 2.0f};
    auto above1 = [](float value) { return !(value <= 1.0f); };
    std::mt19937 engine(99);
    for (const auto& shape : shapes) {
        for (int failing = 0; failing <= 3; ++failing) {
            for (int draw = 0; draw < 8; ++draw) {
                arma::Mat<float> map(shape.rows, shape.columns);
                std::uniform_real_distribution<float> unit(0.0f, 1.0f);
                for (float& element : map) {
                    element = unit(engine);
                }
                for (int k = 0; k < failing && map.n_elem > 0; ++k) {
                    std::uniform_int_distribution<arma::uword> index(0, map.n_elem - 1);
                    map(index(engine)) = failingValues[(k + draw) % 4];
                }
                SCOPED_TRACE(std::to_string(shape.rows) + " x " + std::to_string(shape.columns) +
                             ", " + std::to_string(failing) + " failing, draw " +
                             std::to_string(draw));
                const auto notFinite = plainFirstFailingElement(map, DetectorEffects::isNotFinite);
                EXPECT_EQ(positionText(notFinite),
                          positionText(DetectorEffects::firstFailingElement(
                              map, DetectorEffects::isNotFinite)));
                EXPECT_EQ(positionText(plainFirstFailingElement(map, above1)),
                          positionText(DetectorEffects::firstFailingElement(map, above1)));

                // The refusal describes that element with its value.
                std::string described = "none";
                try {
                    DetectorEffects::requireNoElementFails(
                        map, DetectorEffects::isNotFinite,
                        [](arma::uword row, arma::uword column, float value) {
                            return "(" + std::to_string(row) + ", " + std::to_string(column) +
                                   ") " + std::to_string(value);
                        });
                } catch (const IllegalArgumentException& e) {
                    described = e.what();
                }
                EXPECT_EQ(notFinite ? positionText(notFinite) + " " +
                                          std::to_string(map(notFinite->first, notFinite->second))
                                    : "none",
                          described);
            }
        }
    }
}

// ---- Full-well bleeding
// --------------------------------------------------------------------------

TEST(DetectorEffectsFullWell, WorkedExamples) {
    struct Case {
        const char* name;
        arma::Mat<float> map;  // row 0 next to the read-out register
        std::uint64_t fullWell;
        arma::Mat<float> expected;
    };
    const Case cases[] = {
        {"both halves absorbed by the neighbours", matrix({{0}, {30}, {0}}), 10,
         matrix({{10}, {10}, {10}})},
        {"columns bleed on their own", matrix({{0, 0}, {30, 1}, {0, 0}}), 10,
         matrix({{10, 0}, {10, 1}, {10, 0}})},
        // Row 3 takes none of row 2's upward carry; it bleeds on its own turn and sends row 2
        // charge on to rows 1 and 0.
        {"upwards the carry passes over an element above the level",
         matrix({{0}, {0}, {30}, {30}, {0}, {0}, {0}, {0}}), 10,
         matrix({{10}, {10}, {10}, {10}, {10}, {10}, {0}, {0}})},
        {"downwards every element takes the carry and passes the excess on",
         matrix({{9}, {9}, {30}}), 10, matrix({{10}, {10}, {10}})},
        {"elements at the level do not bleed", matrix({{10}, {10}, {10}}), 10,
         matrix({{10}, {10}, {10}})},
        {"a single row loses both halves", matrix({{25, 5, 10}}), 10, matrix({{10, 5, 10}})},
        {"level 0: all charge above it leaves the column", matrix({{0}, {4}, {0}}), 0,
         matrix({{0}, {0}, {0}})},
        {"level 0: elements below it absorb", matrix({{-5}, {4}, {-1}}), 0,
         matrix({{-3}, {0}, {0}})},
        {"a half unit of excess on each side", matrix({{0}, {11}, {0}}), 10,
         matrix({{0.5f}, {10}, {0.5f}})},
        // 2^24 + 3 is no float: compared as a float level (2^24 + 4), the trigger would not bleed.
        {"the trigger is compared with a level beyond single precision in double",
         matrix({{0}, {16777220}, {0}}), 16777219, matrix({{0.5f}, {16777220}, {0.5f}})},
        // Each half of 3 ulps of 100 is 1.5 ulps: added to an element at the level, it would be
        // rounded to 2 ulps before it is carried on.
        {"upwards the carry passes over an element exactly at the level unrounded",
         matrix({{0}, {k3UlpsAbove100}, {100}, {0}}), 100,
         matrix({{kHalfOf3UlpsOf100}, {100}, {100}, {kHalfOf3UlpsOf100}})},
        // 123456792 - 61728346 rounds to 61728448 in single precision, which less 61728346 is 102.
        {"the trigger keeps the rounding of its two halves", matrix({{0}, {123456792}, {0}}), 100,
         matrix({{100}, {102}, {100}})},
        {"map without rows", arma::Mat<float>(0, 3), 10, arma::Mat<float>(0, 3)},
        {"empty map", arma::Mat<float>(), 10, arma::Mat<float>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arma::Mat<float> map = c.map;
        DetectorEffects::bleedAboveFullWell(map, c.fullWell);
        EXPECT_TRUE(bitIdentical(c.expected, map)) << map;
    }
}

TEST(DetectorEffectsFullWell, ConservesTheChargeItMovesAndLeavesNothingAboveTheLevel) {
    // Rows of zeros added below and above catch what would pass the first or last row; the rows
    // between must end as without them, and the padded map must keep its charge exactly (whole
    // numbers and halves keep every sum exact). No element ends above the level.
    unsigned int seed = 100;
    for (arma::uword rows : {1u, 2u, 5u, 12u}) {
        for (std::uint64_t fullWell : {1u, 7u, 100u}) {
            for (int highest : {1, 2, 4}) {  // multiples of the level
                SCOPED_TRACE(std::to_string(rows) + " rows, level " + std::to_string(fullWell) +
                             ", values up to " + std::to_string(highest) + " levels");
                const int level = static_cast<int>(fullWell);
                const arma::Mat<float> map =
                    randomWholeMap(rows, 3, -level, highest * level + 3, ++seed);
                const double excess =
                    sumInDouble(arma::clamp(map - static_cast<float>(level), 0.0f, kInfinity));
                const arma::uword padding = static_cast<arma::uword>(std::ceil(excess / level)) + 1;

                arma::Mat<float> bled = map;
                DetectorEffects::bleedAboveFullWell(bled, fullWell);
                arma::Mat<float> padded(rows + 2 * padding, 3, arma::fill::zeros);
                padded.rows(padding, padding + rows - 1) = map;
                DetectorEffects::bleedAboveFullWell(padded, fullWell);

                EXPECT_TRUE(bitIdentical(bled, padded.rows(padding, padding + rows - 1)));
                EXPECT_EQ(sumInDouble(map), sumInDouble(padded));
                EXPECT_LE(bled.max(), static_cast<float>(fullWell));
                EXPECT_LE(sumInDouble(bled), sumInDouble(map));
            }
        }
    }
}

// ---- Open-shutter smearing
// -----------------------------------------------------------------------

TEST(DetectorEffectsSmearing, AddsTheColumnMeansTimesTheRatio) {
    struct Case {
        const char* name;
        arma::Mat<float> pixels;
        arma::Mat<float> smearing;
        float ratio;
        arma::Mat<float> expectedPixels;
        arma::Mat<float> expectedSmearing;
    };
    const Case cases[] = {
        {"worked example", matrix({{1, 3}, {3, 5}}), matrix({{10, 10}}), 0.5f,
         matrix({{2, 5}, {4, 7}}), matrix({{11, 12}})},
        {"the means are taken before any row changes", matrix({{0}, {0}, {3}}),
         arma::Mat<float>(2, 1, arma::fill::zeros), 1.0f, matrix({{1}, {1}, {4}}),
         matrix({{1}, {1}})},
        {"a single row", matrix({{4, 8}}), arma::Mat<float>(2, 2, arma::fill::zeros), 0.25f,
         matrix({{5, 10}}), matrix({{1, 2}, {1, 2}})},
        {"no smearing rows", matrix({{1, 3}, {3, 5}}), arma::Mat<float>(0, 2), 0.5f,
         matrix({{2, 5}, {4, 7}}), arma::Mat<float>(0, 2)},
        {"a ratio of 0 adds nothing", matrix({{1, 3}, {3, 5}}), matrix({{7, 8}}), 0.0f,
         matrix({{1, 3}, {3, 5}}), matrix({{7, 8}})},
        {"pixels without rows have no light to smear", arma::Mat<float>(0, 2), matrix({{7, 8}}),
         0.5f, arma::Mat<float>(0, 2), matrix({{7, 8}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arma::Mat<float> pixels = c.pixels;
        arma::Mat<float> smearing = c.smearing;
        DetectorEffects::addOpenShutterSmear(pixels, smearing, c.ratio);
        EXPECT_TRUE(bitIdentical(c.expectedPixels, pixels)) << pixels;
        EXPECT_TRUE(bitIdentical(c.expectedSmearing, smearing)) << smearing;
    }
}

// ---- Gain, offset, rounding down, digital saturation
// ---------------------------------------------

TEST(DetectorEffectsElementWise, WorkedExamplesAndEdges) {
    // The division's results differ from a multiplication by 1 / 3 for 5, 7 and 10.
    ASSERT_NE(5.0f / 3.0f, 5.0f * (1.0f / 3.0f));
    using Effect = std::function<void(arma::Mat<float>&)>;
    struct Case {
        const char* name;
        Effect effect;
        std::vector<float> values;
        std::vector<float> expected;
    };
    const Effect gainOf3 = [](arma::Mat<float>& map) { DetectorEffects::divideByGain(map, 3.0f); };
    const Case cases[] = {
        {"gain 3: a true division",
         gainOf3,
         {5, 7, 10, -6, 0},
         {5.0f / 3.0f, 7.0f / 3.0f, 10.0f / 3.0f, -2, 0}},
        {"gain 1",
         [](arma::Mat<float>& map) { DetectorEffects::divideByGain(map, 1.0f); },
         {0.1f, -3.5f},
         {0.1f, -3.5f}},
        {"offset 1000",
         [](arma::Mat<float>& map) { DetectorEffects::addOffset(map, 1000.0f); },
         {-0.5f, 0, 2.25f},
         {999.5f, 1000, 1002.25f}},
        {"rounding down, negative values towards minus infinity",
         [](arma::Mat<float>& map) { DetectorEffects::roundDown(map); },
         {-1.5f, -0.5f, -0.0f, 0.5f, 2.0f, 2.999f, kInfinity},
         {-2, -1, -0.0f, 0, 2, 2, kInfinity}},
        {"saturation at 100",
         [](arma::Mat<float>& map) { DetectorEffects::clipAbove(map, 100); },
         {99, 100, 101, kInfinity, -kInfinity, kNaN},
         {99, 100, 100, 100, -kInfinity, kNaN}},
        {"saturation at 0",
         [](arma::Mat<float>& map) { DetectorEffects::clipAbove(map, 0); },
         {-1, 0, 1},
         {-1, 0, 0}},
        {"saturation below 0",
         [](arma::Mat<float>& map) { DetectorEffects::clipAbove(map, -5); },
         {-10, -5, 0, 7},
         {-10, -5, -5, -5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arma::Mat<float> map(arma::Row<float>(c.values));
        c.effect(map);
        EXPECT_TRUE(bitIdentical(arma::Mat<float>(arma::Row<float>(c.expected)), map)) << map;

        // Every element on its own: a 2 x 3 map gives what the single elements give.
        arma::Mat<float> block = randomWholeMap(2, 3, -50, 150, 3);
        arma::Mat<float> expected = block;
        for (float& element : expected) {
            arma::Mat<float> single = matrix({{element}});
            c.effect(single);
            element = single(0, 0);
        }
        c.effect(block);
        EXPECT_TRUE(bitIdentical(expected, block));

        arma::Mat<float> empty;
        c.effect(empty);
        EXPECT_TRUE(empty.is_empty());
    }
}

}  // namespace detector_effects_test
