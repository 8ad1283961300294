// Charge-transfer inefficiency through Detector::applyCte, bit for bit against the plain closed
// form (a weight for every sub-field row, rounded to float; single-precision sums over the run of
// non-zero weights in ascending order; rows from the top down) on random maps of many kinds, at
// CTE values from 0 to 1 and zero-point rows from 0 to 10^8; and the memory that it needs far
// from the read-out register.
#include "BehaviourChains.h"
#include "ChargeTransferReference.h"
#include "Detector.h"
#include "MapComparison.h"
#include "ProbeDetector.h"
#include "SimulationChain.h"
#include "TestScratch.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace charge_transfer_test {

// A chain up to the detector on its own configuration and output file.
using Chain = OwningChain<SimulationChain<ProbeDetector>>;

// The maps the tests read out: what exposures produce and what stresses the rounding.
enum class MapKind {
    Uniform,         // values in [0, 1000)
    PhotonCounts,    // whole numbers, many zeros
    Signed,          // normal around 0 (after an offset is taken off)
    StarsOnSky,      // 10^6 on a background of 1
    StarsOnNothing,  // 10^6 on zeros
    WideMagnitudes,  // 2^-150 ... 2^60, subnormal values and signed zeros included
    NearOverflow,    // up to FLT_MAX / 2: sums may overflow
    NonFinite,       // a few infinities and NaN among uniform values
};

const char* name(MapKind kind) {
    switch (kind) {
        case MapKind::Uniform:
            return "uniform";
        case MapKind::PhotonCounts:
            return "photon counts";
        case MapKind::Signed:
            return "signed";
        case MapKind::StarsOnSky:
            return "stars on sky";
        case MapKind::StarsOnNothing:
            return "stars on nothing";
        case MapKind::WideMagnitudes:
            return "wide magnitudes";
        case MapKind::NearOverflow:
            return "near overflow";
        case MapKind::NonFinite:
            return "non-finite";
    }
    return "?";
}

arma::Mat<float> randomMap(MapKind kind, arma::uword rows, arma::uword columns, unsigned int seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(0.0f, 1000.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::poisson_distribution<int> counts(2.0);
    std::normal_distribution<float> normal(0.0f, 100.0f);
    std::uniform_int_distribution<int> exponent(-150, 60);
    arma::Mat<float> map(rows, columns);
    for (float& value : map) {
        switch (kind) {
            case MapKind::Uniform:
                value = uniform(engine);
                break;
            case MapKind::PhotonCounts:
                value = static_cast<float>(counts(engine));
                break;
            case MapKind::Signed:
                value = normal(engine);
                break;
            case MapKind::StarsOnSky:
                value = unit(engine) < 0.03f ? 1e6f : 1.0f;
                break;
            case MapKind::StarsOnNothing:
                value = unit(engine) < 0.03f ? 1e6f : 0.0f;
                break;
            case MapKind::WideMagnitudes: {
                const float magnitude = std::ldexp(unit(engine), exponent(engine));
                value = unit(engine) < 0.2f ? -magnitude : magnitude;
                break;
            }
            case MapKind::NearOverflow:
                value = unit(engine) * (FLT_MAX / 2);
                break;
            case MapKind::NonFinite: {
                const float u = unit(engine);
                value = u < 0.01f   ? std::numeric_limits<float>::infinity()
                        : u < 0.02f ? std::numeric_limits<float>::quiet_NaN()
                                    : uniform(engine);
                break;
            }
        }
    }
    return map;
}

class ChargeTransferInefficiency : public testing::Test {
protected:
    void SetUp() override {
        scratchFiles.setPrefix(testScratchName("chargeTransfer_") + "_" + std::to_string(getpid()) +
                               "_");
    }

    void TearDown() override { scratchFiles.removeAll(); }

    // A chain whose detector has the given sub-field size and CTE; its star catalogue holds one
    // star far from the field.
    std::unique_ptr<Chain> makeChain(unsigned int rows, unsigned int columns, double cte) {
        char cteText[32];
        std::snprintf(cteText, sizeof cteText, "%.17g", cte);
        return chains.make<SimulationChain<ProbeDetector>>(
            {{"SubField/NumRows", std::to_string(rows)},
             {"SubField/NumColumns", std::to_string(columns)},
             {"SubField/SubPixels", "1"},
             {"CCD/WriteSubPixelImagesToHDF5", "no"},
             {"CCD/CTEMean", cteText}});
    }

    ScratchFiles scratchFiles;
    BehaviourChains chains{scratchFiles};
};

// Reads the map out at the zero-point row and compares with the plain closed form.
void expectPlainClosedForm(Chain& chain, const arma::Mat<float>& map, unsigned int zeroPointRow) {
    chain.detector.setZeroPointRow(zeroPointRow);
    chain.detector.setSubfield(map);
    chain.detector.applyCte();
    const arma::Mat<float> actual = chain.detector.getSubfield();
    const arma::Mat<float> expected =
        plainClosedForm(map, zeroPointRow, chain.configuration.getDouble("CCD/CTEMean"));
    EXPECT_TRUE(bitIdentical(expected, actual)) << firstDifference(expected, actual);
}

TEST_F(ChargeTransferInefficiency, MatchesThePlainClosedFormBitForBit) {
    // 45 rows leave a partial block of eight; 300 rows reach far enough from the register for
    // runs that end in subnormal and negligible weights (CTE 0.5 and 0.9) and for packets that
    // arrive after the sub-field's last read-out (CTE 0.99).
    const std::vector<double> ctes = {0.0, 0.5, 0.9, 0.99, 0.9999, 0.99999, 0.9999999, 1.0};
    const std::vector<unsigned int> zeroPointRows = {0, 1, 7, 100, 4000, 65536, 1000000};
    const std::vector<MapKind> kinds = {MapKind::Uniform,        MapKind::PhotonCounts,
                                        MapKind::Signed,         MapKind::StarsOnSky,
                                        MapKind::StarsOnNothing, MapKind::WideMagnitudes,
                                        MapKind::NearOverflow,   MapKind::NonFinite};
    const std::vector<std::pair<unsigned int, unsigned int>> shapes = {{45, 9}, {300, 5}};
    unsigned int seed = 1;
    for (const auto& shape : shapes) {
        for (double cte : ctes) {
            auto chain = makeChain(shape.first, shape.second, cte);
            for (unsigned int zeroPointRow : zeroPointRows) {
                for (MapKind kind : kinds) {
                    std::ostringstream trace;
                    trace << shape.first << " x " << shape.second << ", CTE " << cte
                          << ", zero-point row " << zeroPointRow << ", " << name(kind);
                    SCOPED_TRACE(trace.str());
                    expectPlainClosedForm(
                        *chain, randomMap(kind, shape.first, shape.second, seed++), zeroPointRow);
                }
            }
        }
    }
}

// One CTE per test, so that ctest runs them side by side.
class ChargeTransferFarFromTheRegister : public ChargeTransferInefficiency,
                                         public testing::WithParamInterface<double> {};

TEST_P(ChargeTransferFarFromTheRegister, MatchesThePlainClosedFormFarFromTheRegister) {
    // At CCD row 10^8 only a CTE this close to 1 leaves non-zero weights (about ten losses per
    // packet); at 0.99999 every weight underflows and the sub-field reads out as zeros.
    const double cte = GetParam();
    SCOPED_TRACE("CTE " + std::to_string(cte));
    auto chain = makeChain(40, 6, cte);
    expectPlainClosedForm(*chain, randomMap(MapKind::Uniform, 40, 6, 77), 100000000);
}

INSTANTIATE_TEST_SUITE_P(EveryCte, ChargeTransferFarFromTheRegister,
                         testing::Values(0.9999999, 0.99999),
                         [](const testing::TestParamInfo<double>& info) {
                             return info.param == 0.9999999 ? std::string("CTE0_9999999")
                                                            : std::string("CTE0_99999");
                         });

// Peak resident memory of the process in kB after the peak was reset to the current size, or -1
// where the kernel offers neither.
long residentPeakKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

bool resetResidentPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

TEST_F(ChargeTransferInefficiency, MemoryDoesNotGrowWithTheZeroPointRow) {
    // A table of ln k! up to CCD row 10^8 alone takes 800 MB; the weights of a 10 x 8 sub-field
    // need a few kB.
    constexpr long kAllowedGrowthKilobytes = 32 * 1024;
    auto chain = makeChain(10, 8, 0.9999999);
    chain->detector.setZeroPointRow(100000000);
    chain->detector.setSubfield(randomMap(MapKind::Uniform, 10, 8, 5));
    if (!resetResidentPeak() || residentPeakKilobytes() < 0) {
        GTEST_SKIP() << "the kernel does not report a resettable peak resident size";
    }
    const long before = residentPeakKilobytes();
    chain->detector.applyCte();
    EXPECT_LT(residentPeakKilobytes() - before, kAllowedGrowthKilobytes);
    EXPECT_TRUE(chain->detector.getSubfield().is_finite());
    EXPECT_GT(chain->detector.getSubfield().max(), 0.0f);
}

}  // namespace charge_transfer_test
