// The charge-transfer kernel called directly on small maps, bit for bit against the plain closed
// form: shapes on either side of its blocks of eight rows and of its scan of four rows at a time,
// NaN and infinities in every row, values from subnormal to FLT_MAX, CTE from 0 to 1 and
// zero-point rows from 0 to 10^6; and its rounding by hand against static_cast<float>.
#include "ChargeTransfer.h"
#include "ChargeTransferReference.h"
#include "MapComparison.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace charge_transfer_kernel_test {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Kernel = void (*)(arma::Mat<float>&, unsigned int, double);

struct EntryPoint {
    const char* name;
    Kernel apply;
};

// Both entry points compute the same sums; the first takes its fast path on finite maps.
const EntryPoint kEntryPoints[] = {
    {"applyClosedForm", ChargeTransfer::applyClosedForm},
    {"applyClosedFormAllTerms", ChargeTransfer::applyClosedFormAllTerms},
};

struct Shape {
    arma::uword rows;
    arma::uword columns;
};

// Fewer rows than a block of eight, row counts that are no multiple of 4 or 8, single rows and
// single columns, and columns long enough for runs of weights that end in negligible ones.
const Shape kShapes[] = {{1, 1},  {1, 7},  {2, 1},  {3, 2},  {4, 1},  {5, 1},  {5, 3},
                         {6, 2},  {7, 1},  {8, 1},  {9, 2},  {11, 1}, {12, 3}, {13, 1},
                         {16, 2}, {17, 1}, {21, 2}, {30, 1}, {52, 2}, {70, 1}};

// 0x1p-140: every weight is a subnormal float, or 0. At 1e-9 even three rows end their runs
// with weights below 2^-48 of the peak.
const double kCtes[] = {0.0, 0x1p-140, 1e-9, 1e-6, 0.5, 0.9, 0.999, 0.99999, 1.0};

const unsigned int kZeroPointRows[] = {0, 1, 6, 1000};

// What the maps hold.
enum class Values {
    Uniform,     // [0, 1000)
    Counts,      // whole numbers, empty pixels among charged ones
    Signed,      // normal around 0
    OneStar,     // 10^6 in one pixel of each column, 0 elsewhere
    Subnormal,   // subnormal magnitudes of both signs
    Wide,        // 2^-150 ... 2^60, both signs
    Spike,       // [1, 2), with 2^10 ... 2^55 in one row and in the last row of each column
    QuarterMax,  // up to FLT_MAX / 4: finite sums near the top of the range
    NearMax,     // [FLT_MAX / 2, FLT_MAX): sums overflow
    NaNLastRow,  // uniform, with NaN in the last row of the last column
    Ladder,      // row j holds about 10^(10 j), up to 10^30: at a tiny CTE the last terms count
};

const Values kValues[] = {Values::Uniform,   Values::Counts,     Values::Signed, Values::OneStar,
                          Values::Subnormal, Values::Wide,       Values::Spike,  Values::QuarterMax,
                          Values::NearMax,   Values::NaNLastRow, Values::Ladder};

const char* name(Values values) {
    switch (values) {
        case Values::Uniform:
            return "uniform";
        case Values::Counts:
            return "counts";
        case Values::Signed:
            return "signed";
        case Values::OneStar:
            return "one star";
        case Values::Subnormal:
            return "subnormal";
        case Values::Wide:
            return "wide magnitudes";
        case Values::Spike:
            return "spike";
        case Values::QuarterMax:
            return "quarter of FLT_MAX";
        case Values::NearMax:
            return "near FLT_MAX";
        case Values::NaNLastRow:
            return "NaN in the last row";
        case Values::Ladder:
            return "ladder";
    }
    return "?";
}

arma::Mat<float> makeMap(Values values, Shape shape, unsigned int seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::poisson_distribution<int> counts(1.0);
    std::normal_distribution<float> normal(0.0f, 100.0f);
    std::uniform_int_distribution<int> wideExponent(-150, 60);
    std::uniform_int_distribution<int> subnormalExponent(-149, -127);
    std::uniform_int_distribution<arma::uword> row(0, shape.rows - 1);
    arma::Mat<float> map(shape.rows, shape.columns);
    for (float& value : map) {
        switch (values) {
            case Values::Uniform:
            case Values::NaNLastRow:
            case Values::Ladder:
                value = 1000.0f * unit(engine);
                break;
            case Values::Counts:
                value = static_cast<float>(counts(engine));
                break;
            case Values::Signed:
                value = normal(engine);
                break;
            case Values::OneStar:
                value = 0.0f;
                break;
            case Values::Subnormal:
            case Values::Wide: {
                const int exponent =
                    values == Values::Wide ? wideExponent(engine) : subnormalExponent(engine);
                const float magnitude = std::ldexp(unit(engine), exponent);
                value = unit(engine) < 0.3f ? -magnitude : magnitude;
                break;
            }
            case Values::Spike:
                value = 1.0f + unit(engine);
                break;
            case Values::QuarterMax:
                value = unit(engine) * (FLT_MAX / 4);
                break;
            case Values::NearMax:
                value = FLT_MAX / 2 + unit(engine) * (FLT_MAX / 2);
                break;
        }
    }
    for (arma::uword c = 0; c < shape.columns; ++c) {
        if (values == Values::OneStar) {
            map(row(engine), c) = 1e6f;
        } else if (values == Values::Spike) {
            // Far from the peak of a run, a spike's term still counts, or barely does not.
            std::uniform_int_distribution<int> spikeExponent(10, 55);
            map(row(engine), c) = std::ldexp(1.0f, spikeExponent(engine));
            map(shape.rows - 1, c) = std::ldexp(1.0f + unit(engine), spikeExponent(engine));
        }
    }
    if (values == Values::Ladder) {
        for (arma::uword r = 0; r < shape.rows; ++r) {
            const float rung = static_cast<float>(std::pow(10.0, std::min(10.0 * r, 30.0)));
            for (arma::uword c = 0; c < shape.columns; ++c) {
                map(r, c) = rung * (1.0f + unit(engine));
            }
        }
    }
    if (values == Values::NaNLastRow) {
        map(shape.rows - 1, shape.columns - 1) = kNaN;
    }
    return map;
}

// Applies the kernel to a copy of the map and compares with the plain sums.
void expectPlainSums(const EntryPoint& entry, const arma::Mat<float>& map,
                     unsigned int zeroPointRow, double cte) {
    arma::Mat<float> actual = map;
    entry.apply(actual, zeroPointRow, cte);
    const arma::Mat<float> expected = plainClosedForm(map, zeroPointRow, cte);
    EXPECT_TRUE(bitIdentical(expected, actual)) << firstDifference(expected, actual);
}

std::string describe(const EntryPoint& entry, Shape shape, double cte, unsigned int zeroPointRow) {
    std::ostringstream text;
    text << entry.name << ", " << shape.rows << " x " << shape.columns << ", CTE " << cte
         << ", zero-point row " << zeroPointRow;
    return text.str();
}

TEST(ChargeTransferKernel, MatchesThePlainSumsOnSmallMaps) {
    unsigned int seed = 1;
    for (const EntryPoint& entry : kEntryPoints) {
        for (const Shape& shape : kShapes) {
            for (double cte : kCtes) {
                for (unsigned int zeroPointRow : kZeroPointRows) {
                    for (Values values : kValues) {
                        SCOPED_TRACE(describe(entry, shape, cte, zeroPointRow) + ", " +
                                     name(values));
                        expectPlainSums(entry, makeMap(values, shape, seed++), zeroPointRow, cte);
                    }
                }
            }
        }
    }
}

TEST(ChargeTransferKernel, MatchesThePlainSumsFartherFromTheRegister) {
    // Only a CTE close to 1 leaves non-zero weights there; their runs start with subnormal ones.
    struct Case {
        unsigned int zeroPointRow;
        double cte;
    };
    const Case cases[] = {{65539, 0.999}, {65539, 0.99999}, {65539, 1.0}, {1000000, 0.99999}};
    const Shape shapes[] = {{5, 1}, {13, 2}, {30, 1}};
    const Values values[] = {Values::Uniform, Values::Wide, Values::Spike};
    unsigned int seed = 7;
    for (const EntryPoint& entry : kEntryPoints) {
        for (const Case& c : cases) {
            for (const Shape& shape : shapes) {
                for (Values kind : values) {
                    SCOPED_TRACE(describe(entry, shape, c.cte, c.zeroPointRow) + ", " + name(kind));
                    expectPlainSums(entry, makeMap(kind, shape, seed++), c.zeroPointRow, c.cte);
                }
            }
        }
    }
}

TEST(ChargeTransferKernel, NonFiniteValueInAnyRowOrColumn) {
    // Row r reads the rows j <= r only: a NaN or an infinity in row k reaches no row below it and
    // no other column, wherever k falls in the blocks and in the scan.
    const float nonFinite[] = {kNaN, kInfinity, -kInfinity};
    const arma::uword rowCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17};
    for (const EntryPoint& entry : kEntryPoints) {
        for (arma::uword rows : rowCounts) {
            for (arma::uword columns : {arma::uword{1}, arma::uword{3}}) {
                const Shape shape = {rows, columns};
                for (double cte : {0.5, 0.99999}) {
                    for (unsigned int zeroPointRow : {0u, 3u}) {
                        for (float bad : nonFinite) {
                            for (arma::uword k = 0; k < rows; ++k) {
                                for (arma::uword c : {arma::uword{0}, columns - 1}) {
                                    std::ostringstream trace;
                                    trace << describe(entry, shape, cte, zeroPointRow) << ", "
                                          << bad << " at (" << k << ", " << c << ")";
                                    SCOPED_TRACE(trace.str());
                                    arma::Mat<float> map = makeMap(Values::Uniform, shape, 100 + k);
                                    map(k, c) = bad;
                                    expectPlainSums(entry, map, zeroPointRow, cte);
                                    entry.apply(map, zeroPointRow, cte);
                                    map(k, c) = 0.0f;
                                    for (arma::uword r = k + 1; r < rows; ++r) {
                                        map(r, c) = 0.0f;
                                    }
                                    EXPECT_TRUE(map.is_finite());
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(ChargeTransferKernel, WorkedExamples) {
    // At CTE 0.5 from the register, w(n, i) = B(n, i) / 2^(n+1): every row keeps half of a
    // uniform column. At CTE 1 nothing is lost; at CTE 0 nothing arrives, not even a NaN.
    struct Case {
        const char* name;
        std::vector<float> column;
        unsigned int zeroPointRow;
        double cte;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"NaN in the last of five rows", {1, 1, 1, 1, kNaN}, 0, 0.5, {0.5, 0.5, 0.5, 0.5, kNaN}},
        {"infinity in the last of five rows",
         {1, 1, 1, 1, kInfinity},
         0,
         0.5,
         {0.5, 0.5, 0.5, 0.5, kInfinity}},
        {"NaN in the first row", {kNaN, 1, 1}, 0, 0.5, {kNaN, kNaN, kNaN}},
        {"nine rows", {2, 2, 2, 2, 2, 2, 2, 2, 2}, 0, 0.5, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"nothing lost", {3, 0, 7, 1e-40f, -2}, 9, 1.0, {3, 0, 7, 1e-40f, -2}},
        {"nothing lost, infinity", {3, kInfinity, 7}, 9, 1.0, {3, kInfinity, 7}},
        {"nothing arrives", {3, kNaN, kInfinity, 2}, 0, 0.0, {0, 0, 0, 0}},
        {"one row", {1000}, 0, 0.25, {250}},
    };
    for (const EntryPoint& entry : kEntryPoints) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(entry.name) + ", " + c.name);
            arma::Mat<float> map(arma::Col<float>(c.column));
            entry.apply(map, c.zeroPointRow, c.cte);
            const arma::Mat<float> expected(arma::Col<float>(c.expected));
            EXPECT_TRUE(bitIdentical(expected, map)) << firstDifference(expected, map);
        }
    }
}

TEST(ChargeTransferKernel, SpikesWhoseTermsAfterThePeakBarelyCount) {
    // At CTE 0.5 or below, rows from 52 on end their runs with weights below 2^-48 of the peak,
    // which the fast path leaves out where they cannot change a sum. A spike of 2^e (either sign)
    // in one of the last rows, on a background of [1, 2), makes such a term: one column for each
    // e from 2^20 to 2^126, on either side of where it starts to count. Row counts that leave 1, 2
    // and 3 rows after the column scan's groups of four put the spike there.
    constexpr int kLowestExponent = 20;
    constexpr int kHighestExponent = 126;
    const arma::uword rowCounts[] = {61, 62, 63, 70};
    unsigned int seed = 900;
    for (arma::uword rows : rowCounts) {
        for (double cte : {0.5, 0.3}) {
            for (unsigned int zeroPointRow : {0u, 2u}) {
                for (arma::uword spikeRow : {rows - 1, rows - 2, rows - 3, rows - 6}) {
                    std::ostringstream trace;
                    trace << rows << " rows, CTE " << cte << ", zero-point row " << zeroPointRow
                          << ", spikes in row " << spikeRow;
                    SCOPED_TRACE(trace.str());
                    arma::Mat<float> map =
                        makeMap(Values::Uniform,
                                {rows, 2 * (kHighestExponent - kLowestExponent + 1)}, seed++);
                    map = 1.0f + map / 1000.0f;
                    for (int e = kLowestExponent; e <= kHighestExponent; ++e) {
                        const arma::uword column =
                            2 * static_cast<arma::uword>(e - kLowestExponent);
                        map(spikeRow, column) = std::ldexp(1.0f, e);
                        map(spikeRow, column + 1) = -std::ldexp(1.5f, e);
                    }
                    expectPlainSums(kEntryPoints[0], map, zeroPointRow, cte);
                }
            }
        }
    }
}

TEST(ChargeTransferKernel, SignedColumnsWhoseSumsNearlyCancel) {
    // Rows repeating +1, +1, -1, -1 make sums far smaller than their terms, so that terms after
    // the peak count even at values below 2^20: one column for each -2^e, e from 0 to 19, in
    // the last two rows. The negative values sit in every second pair of rows, as the column
    // scan's third and fourth lanes see them.
    constexpr int kHighestExponent = 19;
    for (arma::uword rows : {32, 48, 64}) {
        for (double cte : {0.3, 0.5}) {
            for (unsigned int zeroPointRow : {0u, 2u, 6u}) {
                std::ostringstream trace;
                trace << rows << " rows, CTE " << cte << ", zero-point row " << zeroPointRow;
                SCOPED_TRACE(trace.str());
                arma::Mat<float> map(rows, kHighestExponent + 1);
                for (arma::uword r = 0; r < rows; ++r) {
                    map.row(r).fill(r % 4 < 2 ? 1.0f : -1.0f);
                }
                for (int e = 0; e <= kHighestExponent; ++e) {
                    map(rows - 2, e) = -std::ldexp(1.0f, e);
                    map(rows - 1, e) = -std::ldexp(1.0f, e);
                }
                expectPlainSums(kEntryPoints[0], map, zeroPointRow, cte);
            }
        }
    }
}

TEST(ChargeTransferKernel, LeadingRowsAndSingleColumnsReadOutAsOnTheirOwn) {
    // Row r depends on rows 0 ... r of its own column only, whatever the rest of the map holds
    // (and so whichever path the kernel takes for it).
    struct Case {
        Shape shape;
        Values values;
        double cte;
        unsigned int zeroPointRow;
    };
    const Case cases[] = {
        {{19, 3}, Values::Wide, 0.9, 0},        {{19, 3}, Values::Spike, 0.5, 0},
        {{21, 2}, Values::Subnormal, 0.999, 6}, {{52, 2}, Values::Spike, 0.5, 1},
        {{12, 3}, Values::QuarterMax, 0.9, 0},  {{12, 2}, Values::NaNLastRow, 0.99999, 1000},
    };
    unsigned int seed = 500;
    for (const Case& c : cases) {
        const arma::Mat<float> map = makeMap(c.values, c.shape, seed++);
        arma::Mat<float> whole = map;
        ChargeTransfer::applyClosedForm(whole, c.zeroPointRow, c.cte);
        for (arma::uword rows = 1; rows <= c.shape.rows; ++rows) {
            for (arma::uword column = 0; column < c.shape.columns; ++column) {
                std::ostringstream trace;
                trace << name(c.values) << ", CTE " << c.cte << ", rows 0 ... " << rows - 1
                      << " of column " << column;
                SCOPED_TRACE(trace.str());
                arma::Mat<float> part = map.submat(0, column, rows - 1, column);
                ChargeTransfer::applyClosedForm(part, c.zeroPointRow, c.cte);
                const arma::Mat<float> expected = whole.submat(0, column, rows - 1, column);
                EXPECT_TRUE(bitIdentical(expected, part)) << firstDifference(expected, part);
            }
        }
    }
}

// ---- Rounding by hand
// ----------------------------------------------------------------------------------

// Halfway between FLT_MAX and 2^128, where rounding to float overflows.
constexpr double kFloatOverflow = 0x1.ffffffp127;

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double doubleOfBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float floatOfBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Whether `rounded` is what static_cast<float>(y) stores; a zero may come back as +0 only (the
// sums it feeds start at +0, where the sign of a zero term does not show).
bool roundsLikeTheCast(double y, double rounded) {
    const double expected = static_cast<float>(y);
    if (expected == 0.0) {
        return bitsOf(rounded) == 0;
    }
    return bitsOf(rounded) == bitsOf(expected) || (std::isnan(expected) && std::isnan(rounded));
}

// The first y whose rounding differs, if any, over every primitive that takes it.
class RoundingCheck {
public:
    void check(double y) {
        record(y, ChargeTransfer::detail::roundedToFloat(y), "roundedToFloat");
        if (std::fabs(y) < kFloatOverflow) {
            record(y, ChargeTransfer::detail::roundedToFloatInRange(y), "roundedToFloatInRange");
            pending[numPending++] = y;
            if (numPending == 2) {
                double rounded[2];
                ChargeTransfer::detail::roundedToFloatInRange(pending, rounded);
                record(pending[0], rounded[0], "two lanes, first");
                record(pending[1], rounded[1], "two lanes, second");
                numPending = 0;
            }
        }
    }

    // A float of either sign, the tie between it and the next float up in magnitude, and the
    // doubles on either side of the tie.
    void checkFloatAndTie(std::uint32_t bits) {
        const double value = floatOfBits(bits);
        const double tie = bits + 1 == 0x7f800000u
                               ? kFloatOverflow
                               : (value + static_cast<double>(floatOfBits(bits + 1))) / 2;
        const std::uint64_t tieBits = bitsOf(tie);
        for (double sign : {1.0, -1.0}) {
            check(sign * value);
            check(sign * tie);
            check(sign * doubleOfBits(tieBits - 1));
            check(sign * doubleOfBits(tieBits + 1));
        }
    }

    bool passed() const { return failures == 0; }

    std::string firstFailure() const {
        char text[200];
        std::snprintf(text, sizeof text, "%ld failures; the first: %s(%a) = %a, the cast gives %a",
                      failures, function, failedInput, failedResult,
                      static_cast<double>(static_cast<float>(failedInput)));
        return text;
    }

private:
    void record(double y, double rounded, const char* name) {
        if (!roundsLikeTheCast(y, rounded) && failures++ == 0) {
            function = name;
            failedInput = y;
            failedResult = rounded;
        }
    }

    double pending[2] = {};
    int numPending = 0;
    long failures = 0;
    const char* function = "";
    double failedInput = 0.0;
    double failedResult = 0.0;
};

// The 2^24 floats below 2^-125 in four shares of consecutive bit patterns, one per test, so that
// ctest runs them side by side.
constexpr std::uint32_t kSmallFloatShares = 4;

class ChargeTransferSmallFloatRounding : public testing::TestWithParam<std::uint32_t> {};

TEST_P(ChargeTransferSmallFloatRounding, EveryFloatBelowTwoToMinus125AndItsTies) {
    // The subnormals, where the spacing of the floats stops shrinking, and the first normal
    // binade: the exact sums' smallest terms.
    constexpr std::uint32_t kShare = 0x01000000u / kSmallFloatShares;
    RoundingCheck check;
    for (std::uint32_t bits = GetParam() * kShare; bits < (GetParam() + 1) * kShare; ++bits) {
        check.checkFloatAndTie(bits);
    }
    EXPECT_TRUE(check.passed()) << check.firstFailure();
}

INSTANTIATE_TEST_SUITE_P(EveryShare, ChargeTransferSmallFloatRounding,
                         testing::Range(std::uint32_t{0}, kSmallFloatShares),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                             return "share" + std::to_string(info.param + 1);
                         });

TEST(ChargeTransferRounding, EndsOfEveryBinadeAndTheirTies) {
    // The first and the last 1024 floats of every binade from 2^-125 up: the spacing doubles
    // from one binade to the next, and the last tie of the top binade overflows.
    constexpr std::uint32_t kEnd = 1024;
    RoundingCheck check;
    for (std::uint32_t exponent = 2; exponent < 255; ++exponent) {
        for (std::uint32_t m = 0; m < kEnd; ++m) {
            check.checkFloatAndTie(exponent << 23 | m);
            check.checkFloatAndTie(exponent << 23 | (0x7fffffu - m));
        }
    }
    EXPECT_TRUE(check.passed()) << check.firstFailure();
}

TEST(ChargeTransferRounding, Edges) {
    struct Case {
        const char* name;
        double y;
        float expected;
    };
    const Case cases[] = {
        {"zero", 0.0, 0.0f},
        {"smallest double", 0x1p-1074, 0.0f},
        {"smallest normal double", DBL_MIN, 0.0f},
        {"half the smallest subnormal, a tie to 0", 0x1p-150, 0.0f},
        {"just above half the smallest subnormal", 0x1.0000000000001p-150, 0x1p-149f},
        {"smallest subnormal", 0x1p-149, 0x1p-149f},
        {"tie at 3/2 of the smallest subnormal, to even above", 0x1.8p-149, 0x1p-148f},
        {"tie at 5/2 of the smallest subnormal, to even below", 0x1.4p-148, 0x1p-148f},
        {"largest subnormal", 0x1.fffffcp-127, 0x1.fffffcp-127f},
        {"tie between the largest subnormal and the smallest normal", 0x1.fffffep-127, 0x1p-126f},
        {"just below that tie", 0x1.fffffdfffffffp-127, 0x1.fffffcp-127f},
        {"smallest normal", 0x1p-126, 0x1p-126f},
        {"negative tie at half the smallest subnormal", -0x1p-150, 0.0f},
        {"negative largest subnormal", -0x1.fffffcp-127, -0x1.fffffcp-127f},
        {"tie above 1, to even below", 0x1.000001p0, 1.0f},
        {"tie above 1 + 2^-23, to even above", 0x1.000003p0, 0x1.000004p0f},
        {"largest float", static_cast<double>(FLT_MAX), FLT_MAX},
        {"just below the overflow tie", 0x1.fffffefffffffp127, FLT_MAX},
        {"the overflow tie", kFloatOverflow, kInfinity},
        {"negative overflow tie", -kFloatOverflow, -kInfinity},
        {"largest double", DBL_MAX, kInfinity},
        {"infinity", std::numeric_limits<double>::infinity(), kInfinity},
        {"negative infinity", -std::numeric_limits<double>::infinity(), -kInfinity},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(roundsLikeTheCast(c.y, c.expected));
        RoundingCheck check;
        check.check(c.y);
        check.check(c.y);  // the second fills the pair of the two-lane rounding
        EXPECT_TRUE(check.passed()) << check.firstFailure();
    }
}

TEST(ChargeTransferRounding, ProductsAndSumsOfTwoFloatsAsInSinglePrecision) {
    // The exact sums form a float product in double precision (exactly) and a float sum in double
    // precision (rounded once) and round them by hand: that must be the single-precision result.
    // Operands of random signs and mantissas, with exponents that put the products in the
    // subnormal range and at the top, and the sums' operands within 2^30 of each other.
    std::mt19937 engine(2024);
    std::uniform_int_distribution<std::uint32_t> mantissa(0, 0x7fffff);
    std::uniform_int_distribution<int> exponent(0, 254);
    std::uniform_int_distribution<int> offset(-30, 30);
    std::bernoulli_distribution negative(0.5);
    auto makeFloat = [&](int biasedExponent) {
        const std::uint32_t sign = negative(engine) ? 0x80000000u : 0u;
        const std::uint32_t e =
            static_cast<std::uint32_t>(std::min(std::max(biasedExponent, 0), 254));
        return floatOfBits(sign | e << 23 | mantissa(engine));
    };
    constexpr int kPairs = 1 << 20;
    long failures = 0;
    std::string first;
    auto expectRoundsTo = [&](double y, float expected, float a, float b, const char* operation) {
        const double rounded = ChargeTransfer::detail::roundedToFloat(y);
        const bool same = expected == 0.0f ? rounded == 0.0
                                           : static_cast<float>(rounded) == expected ||
                                                 (std::isnan(expected) && std::isnan(rounded));
        if (!same && failures++ == 0) {
            char text[160];
            std::snprintf(text, sizeof text, "%a %s %a: %a by hand, %a in single precision",
                          static_cast<double>(a), operation, static_cast<double>(b), rounded,
                          static_cast<double>(expected));
            first = text;
        }
    };
    for (int k = 0; k < kPairs; ++k) {
        const int e = exponent(engine);
        const float a = makeFloat(e);
        // Products around 2^-138 (subnormal) and 2^124 (up to overflow); sums of neighbouring
        // magnitudes.
        const int productExponent = k % 2 == 0 ? -138 : 124;
        const float b = makeFloat(productExponent - e + 254 + offset(engine) / 3);
        expectRoundsTo(static_cast<double>(a) * b, a * b, a, b, "*");
        const float c = makeFloat(e + offset(engine));
        expectRoundsTo(static_cast<double>(a) + c, a + c, a, c, "+");
    }
    EXPECT_EQ(failures, 0) << first;
}

}  // namespace charge_transfer_kernel_test
