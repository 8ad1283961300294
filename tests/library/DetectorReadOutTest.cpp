// Behaviour of the detector's read-out effects on hand-made maps: the element-wise steps, full-well
// bleeding, charge transfer, open-shutter smearing, read-out and photon noise, and a read-out with
// every effect switched off.
#include "Detector.h"
#include "DetectorBehaviourFixture.h"
#include "DetectorScratchFixture.h"
#include "LogCapture.h"
#include "MyDetector.h"
#include "RefusalSupport.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace detector_read_out_test {

using namespace detector_behaviour;

constexpr double kKSigma = 5.0;  // width of the statistical acceptance bands

// Uniform random map with its own engine, so the presets do not depend on other tests.
arma::Mat<float> randomMap(arma::uword rows, arma::uword columns, float low, float high,
                           unsigned int seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    arma::Mat<float> map(rows, columns);
    map.imbue([&]() { return uniform(engine); });
    return map;
}

// Random whole numbers in [low, high], exact in single precision and in their sums.
arma::Mat<float> randomWholeMap(arma::uword rows, arma::uword columns, int low, int high,
                                unsigned int seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> uniform(low, high);
    arma::Mat<float> map(rows, columns);
    map.imbue([&]() { return static_cast<float>(uniform(engine)); });
    return map;
}

// Presets the four maps: sub-pixels, pixels, bias, smearing.
void presetMaps(ProbeDetector& detector, float low, float high, unsigned int seed) {
    const arma::Mat<float>& sub = detector.subPixels();
    detector.presetSubPixels(randomMap(sub.n_rows, sub.n_cols, low, high, seed));
    detector.setSubfield(
        randomMap(detector.pixels().n_rows, detector.pixels().n_cols, low, high, seed + 1));
    detector.presetBias(
        randomMap(detector.bias().n_rows, detector.bias().n_cols, low, high, seed + 2));
    detector.presetSmearing(
        randomMap(detector.smearing().n_rows, detector.smearing().n_cols, low, high, seed + 3));
}

TEST_F(DetectorBehaviour, ElementWiseReadOutStepsAreExactInSinglePrecision) {
    // 0.87 and 1/3 are not single-precision numbers: rounding the factor first, and dividing by
    // the gain rather than multiplying by its reciprocal, is what the exact comparison checks.
    auto chain = makeChain({{"CCD/QuantumEfficiency", "0.87"},
                            {"CCD/Gain", "3"},
                            {"CCD/ElectronicOffset", "1000"},
                            {"CCD/DigitalSaturation", "60000"}});
    ProbeDetector& detector = *chain->detector;
    struct Case {
        const char* name;
        std::function<void()> step;
        std::function<float(float)> expected;
        bool changesBiasAndSmearing;
    };
    const Case cases[] = {
        {"applyQuantumEfficiency", [&] { detector.applyQuantumEfficiency(); },
         [](float v) { return v * static_cast<float>(0.87); }, false},
        {"applyGain", [&] { detector.applyGain(); }, [](float v) { return v / 3.0f; }, true},
        {"addElectronicOffset", [&] { detector.addElectronicOffset(); },
         [](float v) { return v + 1000.0f; }, true},
        {"applyDigitalSaturation", [&] { detector.applyDigitalSaturation(); },
         [](float v) { return std::min(v, 60000.0f); }, true},
    };
    unsigned int seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presetMaps(detector, 0.0f, 70000.0f, seed += 10);
        const arma::Mat<float> subPixels = detector.subPixels();
        const std::vector<arma::Mat<float>> before = {detector.pixels(), detector.bias(),
                                                      detector.smearing()};
        c.step();
        EXPECT_TRUE(identical(subPixels, detector.subPixels()));
        const std::vector<const arma::Mat<float>*> after = {&detector.pixels(), &detector.bias(),
                                                            &detector.smearing()};
        for (std::size_t k = 0; k < after.size(); ++k) {
            arma::Mat<float> expected = before[k];
            if (k == 0 || c.changesBiasAndSmearing) {
                expected.transform(c.expected);
            }
            EXPECT_TRUE(identical(expected, *after[k]))
                << "map " << k << " (pixel, bias, smearing)";
        }
    }
}

TEST_F(DetectorBehaviour, QuantumEfficiencyRefusesAPixelThatIsNotFiniteAndLeavesTheMap) {
    auto chain = makeChain({{"CCD/QuantumEfficiency", "0.87"}});
    ProbeDetector& detector = *chain->detector;
    const struct {
        float photons;
        const char* text;
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), "nan"},
                 {std::numeric_limits<float>::infinity(), "inf"},
                 {-std::numeric_limits<float>::infinity(), "-inf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        arma::Mat<float> pixels = randomWholeMap(10, 10, 0, 1000, 71);
        pixels(9, 9) = c.photons;
        detector.setSubfield(pixels);
        EXPECT_EQ(std::string("Detector: the quantum-efficiency product of pixel (9, 9) is ") +
                      c.text + " electrons (" + c.text +
                      " photons times \"CCD/QuantumEfficiency\" 0.87): it must be finite.",
                  refusalOf([&] { detector.applyQuantumEfficiency(); }));
        EXPECT_TRUE(bitIdentical(pixels, detector.pixels()));
    }
}

TEST_F(DetectorBehaviour, FullWellSaturationBleedsAlongTheColumn) {
    // Full well 1000 on a 10-row sub-field; the pattern sits in column 3, the other columns
    // hold ones and must stay so.
    constexpr float FW = 1000.0f;
    struct Case {
        const char* name;
        std::vector<float> column;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"5 FW in the last row: the upward half leaves the sub-field",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 5 * FW},
         {1, 1, 1, 1, 1, 1, 3, FW, FW, FW}},
        {"3 FW in two adjacent rows: the upward carry passes over the saturated row",
         {1, 1, 1, 1, 3 * FW, 3 * FW, 1, 1, 1, 1},
         {1, 3, FW, FW, FW, FW, FW, FW, 3, 1}},
        {"1.5 FW on an empty column: half the excess on each side",
         {0, 0, 0, 0, 0, 1.5f * FW, 0, 0, 0, 0},
         {0, 0, 0, 0, 250, FW, 250, 0, 0, 0}},
        {"a row exactly at FW is passed over upwards",
         {0, 1400, FW, 0, 0, 0, 0, 0, 0, 0},
         {200, FW, FW, 200, 0, 0, 0, 0, 0, 0}},
        {"3 FW in row 0: the downward half is lost",
         {3 * FW, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {FW, FW, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    auto chain = makeChain({{"CCD/FullWellSaturation", "1000"}});
    ProbeDetector& detector = *chain->detector;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arma::Mat<float> subfield(10, 10, arma::fill::ones);
        subfield.col(3) = arma::Col<float>(c.column);
        detector.setSubfield(subfield);
        detector.applyFullWellSaturation();
        subfield.col(3) = arma::Col<float>(c.expected);
        EXPECT_TRUE(identical(subfield, detector.pixels())) << detector.pixels().col(3).t();
    }
}

TEST_F(DetectorBehaviour, FullWellSaturationConservesChargeThatFitsTheColumn) {
    // A single pixel above the level, with room for both halves of its excess: nothing is lost
    // and no pixel ends above the level, for every row and amplitude of the grid.
    constexpr double FW = 1000.0;
    auto chain = makeChain({{"CCD/FullWellSaturation", "1000"}});
    ProbeDetector& detector = *chain->detector;
    for (arma::uword row = 1; row + 1 < 10; ++row) {
        for (double amplitude : {1001.0, 1500.0, 2000.0, 2998.0, 4000.0}) {
            const double halfExcess = (amplitude - FW) / 2;
            if (halfExcess > row * FW || halfExcess > (9 - row) * FW) {
                continue;
            }
            SCOPED_TRACE("row " + std::to_string(row) + ", amplitude " + std::to_string(amplitude));
            arma::Mat<float> subfield(10, 10, arma::fill::zeros);
            subfield(row, 6) = static_cast<float>(amplitude);
            detector.setSubfield(subfield);
            detector.applyFullWellSaturation();
            EXPECT_EQ(amplitude, arma::accu(arma::conv_to<arma::mat>::from(detector.pixels())));
            EXPECT_EQ(static_cast<float>(FW), detector.pixels().max());
        }
    }
}

TEST_F(DetectorBehaviour, CteOfOneLeavesTheSubfieldUnchanged) {
    auto chain = makeChain({{"CCD/CTEMean", "1.0"}});
    ProbeDetector& detector = *chain->detector;
    for (unsigned int zeroPointRow : {0u, 10u, 4000u}) {
        SCOPED_TRACE("zero-point row " + std::to_string(zeroPointRow));
        presetMaps(detector, 0.0f, 1000.0f, 100 + zeroPointRow);
        detector.setZeroPointRow(zeroPointRow);
        const arma::Mat<float> before = detector.pixels();
        detector.applyCte();
        EXPECT_TRUE(identical(before, detector.pixels()));
    }
}

TEST_F(DetectorBehaviour, CteMatchesTheClosedFormOnSmallSubfields) {
    constexpr double kRelativeTolerance = 1e-6;
    for (double cte : {0.5, 0.9, 0.9999}) {
        SCOPED_TRACE("CTE " + std::to_string(cte));
        const std::string value = std::to_string(cte);
        {
            // Row 0 read out directly: exactly CTE (in single precision) times row 0.
            auto chain = makeChain({{"CCD/CTEMean", value}, {"SubField/NumRows", "2"}});
            ProbeDetector& detector = *chain->detector;
            presetMaps(detector, 1.0f, 1000.0f, 7);
            const arma::Mat<float> before = detector.pixels();
            detector.applyCte();
            EXPECT_TRUE(identical(arma::Mat<float>(before.row(0) * static_cast<float>(cte)),
                                  arma::Mat<float>(detector.pixels().row(0))));
            // Row 1: CTE (1 - CTE) a + CTE^2 b.
            for (arma::uword c = 0; c < before.n_cols; ++c) {
                const double expected = cte * (1 - cte) * before(0, c) + cte * cte * before(1, c);
                EXPECT_NEAR(expected, detector.pixels()(1, c), kRelativeTolerance * expected);
            }
        }
        {
            // One row at CCD row 1: one transfer to reach row 0, one into the register.
            auto chain = makeChain({{"CCD/CTEMean", value},
                                    {"SubField/NumRows", "1"},
                                    {"SubField/ZeroPointRow", "1"}});
            ProbeDetector& detector = *chain->detector;
            presetMaps(detector, 1.0f, 1000.0f, 8);
            const arma::Mat<float> before = detector.pixels();
            detector.applyCte();
            for (arma::uword c = 0; c < before.n_cols; ++c) {
                const double expected = cte * cte * before(0, c);
                EXPECT_NEAR(expected, detector.pixels()(0, c), kRelativeTolerance * expected);
            }
        }
    }
}

TEST_F(DetectorBehaviour, CteStaysFiniteAndConservesChargeFarFromTheRegister) {
    // At CCD row 4000 with 500 rows, binomial coefficients pass the double range (ln C(4500,
    // 250) is about 970). A packet in sub-field row 0 arrives spread over about 103 +- 10 read-
    // outs (1 - CTE = 0.025), all well inside the 500 rows, so its charge is all read out.
    constexpr double kChargeTolerance = 1e-4;  // relative
    auto chain = makeChain({{"CCD/CTEMean", "0.975"},
                            {"SubField/NumRows", "500"},
                            {"SubField/NumColumns", "2"},
                            {"SubField/SubPixels", "1"}});
    ProbeDetector& detector = *chain->detector;
    detector.setZeroPointRow(4000);
    arma::Mat<float> subfield(500, 2, arma::fill::zeros);
    subfield(0, 0) = 1000.0f;
    subfield.col(1).fill(1.0f);
    detector.setSubfield(subfield);
    detector.applyCte();
    const arma::Mat<float>& after = detector.pixels();
    EXPECT_TRUE(after.is_finite());
    EXPECT_GE(after.min(), 0.0f);
    EXPECT_NEAR(1000.0, arma::accu(arma::conv_to<arma::vec>::from(after.col(0))),
                kChargeTolerance * 1000.0);
    EXPECT_LE(arma::accu(after.col(1)), 500.0f);
    EXPECT_GT(after(499, 1), 0.0f);
}

TEST_F(DetectorBehaviour, OpenShutterSmearingAddsTheColumnMeans) {
    // Exposures of 20 read-out times: each column of the sub-field and of the smearing map grows
    // by its sub-field column mean times the ratio of the read-out time to the exposure time,
    // divided in double and rounded once (0.3 / 80 is 0.00375 rounded down, float(0.3) / 80 is
    // rounded up). Whole numbers keep the column sums exact.
    const struct {
        const char* readoutTime;  // [s]
        double exposureTime;      // [s]
        float ratio;
    } cases[] = {{"4.0", 80.0, 0.05f}, {"0.3", 80.0, 0.00374999992f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("read-out time ") + c.readoutTime);
        auto chain = makeChain({{"CCD/ReadoutTime", c.readoutTime}});
        ProbeDetector& detector = *chain->detector;
        presetMaps(detector, 0.0f, 1.0f, 21);
        detector.setSubfield(randomWholeMap(10, 10, 0, 1000, 22));
        const arma::Mat<float> subPixels = detector.subPixels();
        const arma::Mat<float> pixels = detector.pixels();
        const arma::Mat<float> bias = detector.bias();
        const arma::Mat<float> smearing = detector.smearing();

        detector.applyOpenShutterSmearing(static_cast<float>(c.exposureTime));

        arma::Mat<float> expectedPixels = pixels;
        arma::Mat<float> expectedSmearing = smearing;
        for (arma::uword column = 0; column < 10; ++column) {
            const float increment = (arma::accu(pixels.col(column)) / 10.0f) * c.ratio;
            expectedPixels.col(column) += increment;
            expectedSmearing.col(column) += increment;
        }
        EXPECT_TRUE(identical(expectedPixels, detector.pixels()));
        EXPECT_TRUE(identical(expectedSmearing, detector.smearing()));
        EXPECT_TRUE(identical(bias, detector.bias()));
        EXPECT_TRUE(identical(subPixels, detector.subPixels()));
    }
}

TEST_F(DetectorBehaviour, OpenShutterSmearingWithoutExposureTimeIsNotApplied) {
    auto chain = makeChain();
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 100.0f, 31);
    const arma::Mat<float> pixels = detector.pixels();
    const arma::Mat<float> smearing = detector.smearing();
    clearCapturedLog();
    detector.applyOpenShutterSmearing(0.0f);
    EXPECT_EQ(
        1, countWarnings("Detector: open shutter smearing needs a positive exposure time (0.000000 "
                         "s); not applied."));
    EXPECT_TRUE(identical(pixels, detector.pixels()));
    EXPECT_TRUE(identical(smearing, detector.smearing()));
}

TEST_F(DetectorBehaviour, OpenShutterSmearingOfARatioBeyondSinglePrecisionIsRefused) {
    // Ratios that are finite in double precision, but not once rounded to single: the smear
    // would add infinite light (NaN in a column without light).
    const struct {
        const char* readoutTime;  // [s]
        float exposureTime;       // [s]
        const char* message;
    } cases[] = {
        {"1e308", 5.0f,
         "Detector: cannot apply open-shutter smearing to an exposure time of 5 s with a read-out "
         "time (\"CCD/ReadoutTime\") of 1e+308 s: their ratio, inf in single precision, must be "
         "finite."},
        {"4", 1e-44f,
         "Detector: cannot apply open-shutter smearing to an exposure time of 1e-44 s with a "
         "read-out time (\"CCD/ReadoutTime\") of 4 s: their ratio, inf in single precision, must "
         "be finite."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("read-out time ") + c.readoutTime);
        auto chain = makeChain({{"CCD/ReadoutTime", c.readoutTime}});
        ProbeDetector& detector = *chain->detector;
        presetMaps(detector, 0.0f, 100.0f, 32);
        const arma::Mat<float> pixels = detector.pixels();
        const arma::Mat<float> smearing = detector.smearing();
        EXPECT_EQ(c.message, refusalOf([&] { detector.applyOpenShutterSmearing(c.exposureTime); }));
        EXPECT_TRUE(identical(pixels, detector.pixels()));
        EXPECT_TRUE(identical(smearing, detector.smearing()));
    }
}

TEST_F(DetectorBehaviour, ReadoutNoiseHasTheConfiguredSpread) {
    constexpr double kSigma = 12.0;
    auto chain = makeChain({{"SubField/NumRows", "100"}, {"SubField/NumColumns", "100"}});
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 1000.0f, 41);
    const arma::Mat<float> subPixels = detector.subPixels();
    const std::vector<arma::Mat<float>> before = {detector.pixels(), detector.bias(),
                                                  detector.smearing()};
    detector.addReadoutNoise();

    EXPECT_EQ(0.0, detector.readoutNoise().mean());
    EXPECT_EQ(kSigma, detector.readoutNoise().stddev());
    EXPECT_TRUE(identical(subPixels, detector.subPixels()));
    const std::vector<const arma::Mat<float>*> after = {&detector.pixels(), &detector.bias(),
                                                        &detector.smearing()};
    for (std::size_t k = 0; k < after.size(); ++k) {
        SCOPED_TRACE("map " + std::to_string(k) + " (pixel, bias, smearing)");
        const arma::Mat<float> difference = *after[k] - before[k];
        const arma::vec residual = arma::conv_to<arma::vec>::from(arma::vectorise(difference));
        const double n = static_cast<double>(residual.n_elem);
        const double variance = kSigma * kSigma;
        EXPECT_NEAR(0.0, arma::mean(residual), kKSigma * kSigma / std::sqrt(n));
        EXPECT_NEAR(variance, arma::mean(arma::square(residual)),
                    kKSigma * variance * std::sqrt(2.0 / n));
    }
}

TEST_F(DetectorBehaviour, ReadoutNoiseOfZeroLeavesTheMaps) {
    auto chain = makeChain({{"CCD/ReadoutNoise", "0.0"}});
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 1000.0f, 45);
    const std::vector<arma::Mat<float>> before = {detector.pixels(), detector.bias(),
                                                  detector.smearing()};
    detector.addReadoutNoise();
    EXPECT_TRUE(identical(before[0], detector.pixels()));
    EXPECT_TRUE(identical(before[1], detector.bias()));
    EXPECT_TRUE(identical(before[2], detector.smearing()));
}

TEST_F(DetectorBehaviour, ReadoutNoiseOfEachCallHoldsNoDeviateBackForTheNext) {
    // The normal distribution draws its deviates in pairs: 4 x 3 pixels, 2 bias and 3 smearing
    // rows take an odd 27, and the second of the last pair must not reach the next call.
    auto chain = makeChain({{"SubField/NumRows", "4"}, {"SubField/NumColumns", "3"}});
    ProbeDetector& detector = *chain->detector;
    const double sigma = chain->configuration.getDouble("CCD/ReadoutNoise");
    std::mt19937 engine(
        static_cast<std::uint32_t>(chain->configuration.getLong("RandomSeeds/ReadOutNoiseSeed")));
    for (unsigned int call = 0; call < 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        presetMaps(detector, 0.0f, 1000.0f, 47 + call);
        std::vector<arma::Mat<float>> expected = {detector.pixels(), detector.bias(),
                                                  detector.smearing()};
        std::normal_distribution<double> noise(0.0, sigma);
        for (arma::Mat<float>& map : expected) {
            for (arma::uword row = 0; row < map.n_rows; ++row) {
                for (arma::uword column = 0; column < map.n_cols; ++column) {
                    map(row, column) =
                        static_cast<float>(static_cast<double>(map(row, column)) + noise(engine));
                }
            }
        }
        detector.addReadoutNoise();
        EXPECT_TRUE(identical(expected[0], detector.pixels()));
        EXPECT_TRUE(identical(expected[1], detector.bias()));
        EXPECT_TRUE(identical(expected[2], detector.smearing()));
    }
}

TEST_F(DetectorBehaviour, PhotonNoiseIsPoissonAndLeavesEmptyPixels) {
    constexpr double kMean = 100.0;
    auto chain = makeChain({{"SubField/NumRows", "100"}, {"SubField/NumColumns", "100"}});
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 1.0f, 51);
    arma::Mat<float> subfield(100, 100);
    subfield.fill(static_cast<float>(kMean));
    subfield.col(0).zeros();
    detector.setSubfield(subfield);
    const arma::Mat<float> bias = detector.bias();
    detector.addPhotonNoise();

    const arma::Mat<float>& noisy = detector.pixels();
    EXPECT_TRUE(arma::all(noisy.col(0) == 0.0f));
    EXPECT_TRUE(arma::all(arma::vectorise(noisy) == arma::floor(arma::vectorise(noisy))));
    const arma::Mat<float> lit = noisy.cols(1, 99);
    const arma::vec counts = arma::conv_to<arma::vec>::from(arma::vectorise(lit));
    const double n = static_cast<double>(counts.n_elem);
    EXPECT_NEAR(kMean, arma::mean(counts), kKSigma * std::sqrt(kMean / n));
    EXPECT_NEAR(kMean, arma::var(counts), kKSigma * std::sqrt((kMean + 2 * kMean * kMean) / n));
    EXPECT_TRUE(identical(bias, detector.bias()));
}

TEST_F(DetectorBehaviour, ReadOutWithEverySwitchOffOnlyScalesOffsetsAndFloors) {
    auto chain = makeChain(
        {{"CCD/QuantumEfficiency", "0.87"}, {"CCD/Gain", "3"}, {"CCD/ElectronicOffset", "1000"}});
    ProbeDetector& detector = *chain->detector;
    presetMaps(detector, 0.0f, 5000.0f, 61);
    const arma::Mat<float> subPixels = detector.subPixels();
    arma::Mat<float> pixels = detector.pixels();
    arma::Mat<float> bias = detector.bias();
    arma::Mat<float> smearing = detector.smearing();

    clearCapturedLog();
    detector.readOut(20.0f);

    const float efficiency = static_cast<float>(0.87);
    pixels.transform([=](float v) { return v * efficiency; });
    for (arma::Mat<float>* map : {&pixels, &bias, &smearing}) {
        map->transform([](float v) { return std::floor(v / 3.0f + 1000.0f); });
    }
    EXPECT_TRUE(identical(pixels, detector.pixels()));
    EXPECT_TRUE(identical(bias, detector.bias()));
    EXPECT_TRUE(identical(smearing, detector.smearing()));
    EXPECT_TRUE(identical(subPixels, detector.subPixels()));
    for (const char* message :
         {"Detector: no photon noise added.", "Detector: no full well saturation applied.",
          "Detector: no charge transfer inefficiency applied.",
          "Detector: no open shutter smearing applied.", "Detector: no readout noise added.",
          "Detector: no digital saturation applied.",
          "Detector: applying quantum efficiency to pixelMap "
          "(quantumEfficiency=0.870000).",
          "Detector: applying gain to pixelMap, biasMap and smearingMap "
          "(gain=3.000000)",
          "Detector: adding a bias to pixelMap, biasMap and smearingMap "
          "(electronicOffset=1000)"}) {
        EXPECT_EQ(1, countLogged("DEBUG  ", message)) << message;
    }
}

// The order inside the detector's read-out steps, where the statistics and the element-wise checks
// cannot see it: the electronic offset is added before the values are rounded down, and the noise
// deviates are drawn from the seeded engines map by map (pixel, bias, smearing) and row by row, so
// that a seed fixes every noisy image bit for bit.

class DetectorReadOutSequence : public DetectorOnScratchFile {};

// Replaces every element by draw(element), rows outer and columns inner.
void drawRowByRow(arma::Mat<float>& map, const std::function<float(float)>& draw) {
    for (arma::uword row = 0; row < map.n_rows; ++row) {
        for (arma::uword column = 0; column < map.n_cols; ++column) {
            map(row, column) = draw(map(row, column));
        }
    }
}

TEST_F(DetectorReadOutSequence, OffsetIsAddedBeforeRoundingDown) {
    // Offset 1000 ADU, gain and efficiency 1, every optional step off. Near a whole number the
    // sum rounds up in single precision, so "offset, then floor" and "floor, then offset" differ.
    for (const char* key : {"CCD/IncludePhotonNoise", "CCD/IncludeReadoutNoise",
                            "CCD/IncludeCTIeffects", "CCD/IncludeOpenShutterSmearing",
                            "CCD/IncludeFullWellSaturation", "CCD/IncludeDigitalSaturation"}) {
        configParams.setParameter(key, "no");
    }
    configParams.setParameter("CCD/QuantumEfficiency", "1.0");
    configParams.setParameter("CCD/Gain", "1");
    configParams.setParameter("CCD/ElectronicOffset", "1000");
    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;

    struct Case {
        float value;     // [electrons] in every element of the three maps
        float expected;  // [ADU]; rounding down first would give expected - 1
    };
    const Case cases[] = {{0.99999f, 1001.0f}, {-0.00001f, 1000.0f}, {41.99998f, 1042.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE("value " + std::to_string(c.value));
        arma::Mat<float> pixels(10, 8), bias(20, 8), smearing(2, 8);
        for (arma::Mat<float>* map : {&pixels, &bias, &smearing}) {
            map->fill(c.value);
        }
        detector.setSubfield(pixels);
        detector.test_setBiasRegisterMap(bias);
        detector.test_setSmearingMap(smearing);

        detector.readOut(20.0f);

        for (const arma::Mat<float>& map :
             {detector.test_getSubfield(), detector.test_getBiasRegisterMap(),
              detector.test_getSmearingMap()}) {
            EXPECT_TRUE(arma::all(arma::vectorise(map) == c.expected)) << map;
        }
    }
}

TEST_F(DetectorReadOutSequence, NoiseIsTheSeededSequenceMapByMapAndRowByRow) {
    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;
    const std::int64_t readoutSeed = configParams.getLong("RandomSeeds/ReadOutNoiseSeed");
    const std::int64_t photonSeed = configParams.getLong("RandomSeeds/PhotonNoiseSeed");
    const double readoutSigma = configParams.getDouble("CCD/ReadoutNoise");  // [electrons]

    // Each engine is at the start of its seeded sequence: one step per case, each drawing from
    // its own engine. The expected maps draw from copies of the engines in the prescribed order.
    std::mt19937 readoutEngine(static_cast<std::uint32_t>(readoutSeed));
    std::mt19937 photonEngine(static_cast<std::uint32_t>(photonSeed));
    std::normal_distribution<double> readoutNoise(0.0, readoutSigma);
    const auto addReadoutNoise = [&](float value) {
        return static_cast<float>(static_cast<double>(value) + readoutNoise(readoutEngine));
    };
    // An element without charge (or below it) draws nothing: the next one takes its deviate.
    const auto drawPhotons = [&](float value) {
        if (!(value > 0.0f)) {
            return value;
        }
        std::poisson_distribution<std::int64_t> photons(value);
        return static_cast<float>(photons(photonEngine));
    };
    struct Case {
        const char* name;
        std::function<void()> step;
        std::function<float(float)> pixelDraw, biasDraw, smearingDraw;  // empty: unchanged
        int lowest, highest;  // of the whole numbers in the maps
    };
    const Case cases[] = {
        {"readout noise", [&] { detector.addReadoutNoise(); }, addReadoutNoise, addReadoutNoise,
         addReadoutNoise, 1, 500},
        {"photon noise", [&] { detector.addPhotonNoise(); }, drawPhotons, nullptr, drawPhotons, 1,
         500},
        {"photon noise, empty and negative elements among charged ones",
         [&] { detector.addPhotonNoise(); }, drawPhotons, nullptr, drawPhotons, -2, 3},
    };
    unsigned int seed = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<arma::Mat<float>> expected = {
            randomWholeMap(10, 8, c.lowest, c.highest, ++seed),
            randomWholeMap(20, 8, c.lowest, c.highest, ++seed),
            randomWholeMap(2, 8, c.lowest, c.highest, ++seed)};
        detector.setSubfield(expected[0]);
        detector.test_setBiasRegisterMap(expected[1]);
        detector.test_setSmearingMap(expected[2]);

        c.step();

        const std::function<float(float)>* draws[] = {&c.pixelDraw, &c.biasDraw, &c.smearingDraw};
        for (std::size_t k = 0; k < expected.size(); ++k) {
            if (*draws[k]) {
                drawRowByRow(expected[k], *draws[k]);
            }
        }
        EXPECT_TRUE(identical(expected[0], detector.test_getSubfield()));
        EXPECT_TRUE(identical(expected[1], detector.test_getBiasRegisterMap()));
        EXPECT_TRUE(identical(expected[2], detector.test_getSmearingMap()));
    }
}

}  // namespace detector_read_out_test
