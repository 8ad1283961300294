// Behaviour of the detector's flat field and vignetting map: the flat field's range and seed, a
// single sub-pixel, and the vignetting's fall-off with the distance from the optical axis.
#include "DetectorBehaviourFixture.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace detector_flatfield_test {

using namespace detector_behaviour;

constexpr double kBlockMeanTolerance = 1e-6;  // a float mean of 16 values near 1

TEST_F(DetectorBehaviour, FlatfieldSpansItsPeakToPeakRange) {
    for (const char* amplitude : {"0.0", "0.02", "0.5"}) {
        SCOPED_TRACE(std::string("CCD/FlatfieldPtPNoise = ") + amplitude);
        auto chain = makeChain({{"CCD/FlatfieldPtPNoise", amplitude}});
        const arma::Mat<float>& flatfield = chain->detector->flatfield();
        const double peakToPeak = std::stod(amplitude);
        EXPECT_FLOAT_EQ(1.0 - peakToPeak, flatfield.min());
        EXPECT_FLOAT_EQ(1.0f, flatfield.max());

        // "IRNU" is the map itself, "PRNU" its means over the 4 x 4 blocks of each pixel.
        arma::Mat<float> written;
        chain->file.readArray("/Flatfield", "IRNU", written);
        EXPECT_TRUE(identical(flatfield, written));
        chain->file.readArray("/Flatfield", "PRNU", written);
        ASSERT_EQ(10u, written.n_rows);
        ASSERT_EQ(10u, written.n_cols);
        for (arma::uword i = 0; i < 10; ++i) {
            for (arma::uword j = 0; j < 10; ++j) {
                const float mean =
                    arma::accu(flatfield.submat(4 * i, 4 * j, 4 * i + 3, 4 * j + 3)) / 16.0f;
                EXPECT_NEAR(mean, written(i, j), kBlockMeanTolerance);
            }
        }
    }
}

TEST_F(DetectorBehaviour, FlatfieldDependsOnlyOnItsSeed) {
    const auto flatfieldFor = [this](const ConfigurationOverrides& overrides) {
        return arma::Mat<float>(makeChain(overrides)->detector->flatfield());
    };
    const arma::Mat<float> first = flatfieldFor({});
    // Other noise seeds do not touch the flat field; another flat-field seed changes it.
    EXPECT_TRUE(identical(first, flatfieldFor({{"RandomSeeds/PhotonNoiseSeed", "5"},
                                               {"RandomSeeds/ReadOutNoiseSeed", "6"}})));
    EXPECT_FALSE(identical(first, flatfieldFor({{"RandomSeeds/FlatFieldSeed", "26"}})));
}

TEST_F(DetectorBehaviour, FlatfieldOfASingleSubPixelIsOne) {
    auto chain = makeChain(
        {{"SubField/NumRows", "1"}, {"SubField/NumColumns", "1"}, {"SubField/SubPixels", "1"}});
    ASSERT_EQ(1u, chain->detector->flatfield().n_elem);
    EXPECT_EQ(1.0f, chain->detector->flatfield()(0, 0));
}

TEST_F(DetectorBehaviour, VignettingIsOneOnTheAxisAndFallsOffWithDistance) {
    auto onAxis = makeChain();
    const arma::Mat<float>& corner = onAxis->detector->vignetting();
    EXPECT_EQ(1.0f, corner(0, 0));
    EXPECT_LE(corner.max(), 1.0f);
    arma::Mat<float> written;
    onAxis->file.readArray("/Vignetting", "vignettingMap", written);
    EXPECT_TRUE(identical(corner, written));

    // Far from the axis the fall-off shows in every step along the rows and the columns.
    auto offAxis =
        makeChain({{"SubField/ZeroPointRow", "2000"}, {"SubField/ZeroPointColumn", "2000"}});
    const arma::Mat<float>& far = offAxis->detector->vignetting();
    EXPECT_LT(far.max(), corner.min());
    for (arma::uword i = 0; i < far.n_rows; ++i) {
        for (arma::uword j = 0; j < far.n_cols; ++j) {
            SCOPED_TRACE("pixel (" + std::to_string(i) + ", " + std::to_string(j) + ")");
            if (i + 1 < far.n_rows) {
                EXPECT_LT(far(i + 1, j), far(i, j));
            }
            if (j + 1 < far.n_cols) {
                EXPECT_LT(far(i, j + 1), far(i, j));
            }
        }
    }
}

}  // namespace detector_flatfield_test
