// The order inside the detector's read-out steps, where the statistics and the element-wise checks
// cannot see it: the electronic offset is added before the values are rounded down, and the noise
// deviates are drawn from the seeded engines map by map (pixel, bias, smearing) and row by row, so
// that a seed fixes every noisy image bit for bit.
#include "DetectorScratchFixture.h"
#include "MyDetector.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

class DetectorReadOutSequence : public DetectorOnScratchFile {};

bool sameValues(const arma::Mat<float>& a, const arma::Mat<float>& b) {
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
           arma::all(arma::vectorise(a) == arma::vectorise(b));
}

// Whole numbers in [1, 500]: positive Poisson means, exact in single precision.
arma::Mat<float> wholeNumbers(arma::uword rows, arma::uword columns, unsigned int seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> uniform(1, 500);
    arma::Mat<float> map(rows, columns);
    map.imbue([&]() { return static_cast<float>(uniform(engine)); });
    return map;
}

// Replaces every element by draw(element), rows outer and columns inner.
void drawRowByRow(arma::Mat<float>& map, const std::function<float(float)>& draw) {
    for (arma::uword row = 0; row < map.n_rows; ++row) {
        for (arma::uword column = 0; column < map.n_cols; ++column) {
            map(row, column) = draw(map(row, column));
        }
    }
}

}  // namespace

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
    const auto drawPhotons = [&](float value) {
        std::poisson_distribution<std::int64_t> photons(value);
        return static_cast<float>(photons(photonEngine));
    };
    struct Case {
        const char* name;
        std::function<void()> step;
        std::function<float(float)> pixelDraw, biasDraw, smearingDraw;  // empty: unchanged
    };
    const Case cases[] = {
        {"readout noise", [&] { detector.addReadoutNoise(); }, addReadoutNoise, addReadoutNoise,
         addReadoutNoise},
        {"photon noise", [&] { detector.addPhotonNoise(); }, drawPhotons, nullptr, drawPhotons},
    };
    unsigned int seed = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<arma::Mat<float>> expected = {
            wholeNumbers(10, 8, ++seed), wholeNumbers(20, 8, ++seed), wholeNumbers(2, 8, ++seed)};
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
        EXPECT_TRUE(sameValues(expected[0], detector.test_getSubfield()));
        EXPECT_TRUE(sameValues(expected[1], detector.test_getBiasRegisterMap()));
        EXPECT_TRUE(sameValues(expected[2], detector.test_getSmearingMap()));
    }
}
