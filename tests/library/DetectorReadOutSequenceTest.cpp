// The order inside the detector's read-out steps, where the statistics and the element-wise checks
// cannot see it: the electronic offset is added before the values are rounded down, and the noise
// deviates are drawn from the seeded engines map by map (pixel, bias, smearing) and row by row, so
// that a seed fixes every noisy image bit for bit.
// The read-out effects themselves: DetectorBehaviourTest.cpp. Refusals: DetectorRefusalTest.cpp.
#include "Detector.h"
#include "DetectorScratchFixture.h"
#include "MapComparison.h"
#include "MyDetector.h"
#include "RandomWholeMap.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace detector_read_out_sequence_test {

using namespace random_whole_map;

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

}  // namespace detector_read_out_sequence_test
