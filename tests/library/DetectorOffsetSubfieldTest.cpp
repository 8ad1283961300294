// The detector's pixels belong to their CCD position: on a sub-field whose zero-point row and
// column differ and that lies far from the optical axis (the detector tests' configuration), star
// flux lands on its own sub-pixel, each pixel's vignetting factor is that of its own CCD pixel's
// corner and is applied in an exposure, and the PSF is the one of the sub-field's centre. A zero
// point taken for the other, a transposed map or a skipped factor shows here, where the behaviour
// configuration (zero points 0, corner on the axis) cannot show it.
#include "DetectorScratchFixture.h"
#include "HDF5File.h"
#include "LogCapture.h"
#include "MyDetector.h"
#include "Units.h"

#include <armadillo>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

namespace detector_offset_subfield_test {

constexpr double kPixelTolerance = 1e-9;       // [pixels], of positions returned by addFlux
constexpr double kRelativeTolerance = 1e-5;    // single-precision sums of 16 sub-pixels
constexpr double kAngleTolerance = 1e-12;      // [rad]
constexpr double kVignettingTolerance = 2e-7;  // single-precision factors near 0.93

class DetectorOffsetSubfield : public DetectorOnScratchFile {};

arma::Mat<float> writtenVignettingMap(HDF5File& file) {
    arma::Mat<float> map;
    file.readArray("/Vignetting", "vignettingMap", map);
    return map;
}

TEST_F(DetectorOffsetSubfield, StarFluxLandsOnItsSubPixel) {
    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;
    const double zeroPointRow = configParams.getInteger("SubField/ZeroPointRow");
    const double zeroPointColumn = configParams.getInteger("SubField/ZeroPointColumn");
    const double subPixels = configParams.getInteger("SubField/SubPixels");
    ASSERT_NE(zeroPointRow, zeroPointColumn);

    // Sub-pixels of the 40 x 32 map, off its diagonal.
    struct Case {
        arma::uword subRow, subColumn;
    };
    const Case cases[] = {{1, 30}, {37, 2}, {22, 9}};
    constexpr double kFlux = 250.0;  // [photons]
    for (const Case& c : cases) {
        SCOPED_TRACE("sub-pixel (" + std::to_string(c.subRow) + ", " + std::to_string(c.subColumn) +
                     ")");
        arma::Mat<float> expected(40, 32, arma::fill::zeros);
        detector.test_setSubPixelMap(expected);
        const auto position = detector.pixelToPlanarFocalPlaneCoordinates(
            zeroPointRow + c.subRow / subPixels, zeroPointColumn + c.subColumn / subPixels);

        const auto [inside, row, column] = detector.addFlux(position.first, position.second, kFlux);

        EXPECT_TRUE(inside);
        EXPECT_NEAR(c.subRow / subPixels, row, kPixelTolerance);
        EXPECT_NEAR(c.subColumn / subPixels, column, kPixelTolerance);
        expected(c.subRow, c.subColumn) = static_cast<float>(kFlux);
        EXPECT_TRUE(arma::all(arma::vectorise(expected == detector.test_getSubPixelMap())));
    }
}

TEST_F(DetectorOffsetSubfield, ExposureScalesEachPixelByItsVignettingFactor) {
    // The configuration switches vignetting on; about 16 degrees from the axis every factor is
    // near 0.93, so a factor left out or taken from another pixel shows in every pixel.
    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;
    const arma::Mat<float> vignetting = writtenVignettingMap(hdf5File);
    ASSERT_LT(vignetting.max(), 0.99f);

    detector.integrateLight(0.0, 20.0);

    const arma::Mat<double> subPixels =
        arma::conv_to<arma::Mat<double>>::from(detector.test_getSubPixelMap());
    const arma::Mat<float> pixels = detector.test_getSubfield();
    ASSERT_EQ(10u, pixels.n_rows);
    ASSERT_EQ(8u, pixels.n_cols);
    ASSERT_GT(arma::accu(subPixels), 0.0);
    for (arma::uword i = 0; i < pixels.n_rows; ++i) {
        for (arma::uword j = 0; j < pixels.n_cols; ++j) {
            SCOPED_TRACE("pixel (" + std::to_string(i) + ", " + std::to_string(j) + ")");
            const double unvignetted =
                arma::accu(subPixels.submat(4 * i, 4 * j, 4 * i + 3, 4 * j + 3));
            const double expected = unvignetted * vignetting(i, j);
            EXPECT_NEAR(expected, pixels(i, j), kRelativeTolerance * expected);
        }
    }
}

TEST_F(DetectorOffsetSubfield, VignettingIsTheSquaredCosineAtEachPixelCorner) {
    // The corner of pixel (i, j) lies at CCD pixel (ZPR + i, ZPC + j) and at r from the axis in
    // the focal plane; the squared cosine of its field angle is f^2 / (f^2 + r^2). The pixel's
    // centre instead of its corner moves the factor by 9e-6, 45 tolerances; another CCD pixel or
    // a plain cosine moves it further.
    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;
    const double zeroPointRow = configParams.getInteger("SubField/ZeroPointRow");
    const double zeroPointColumn = configParams.getInteger("SubField/ZeroPointColumn");
    const double focalLength = 1000.0 * configParams.getDouble("Camera/FocalLength");  // [mm]
    const arma::Mat<float> vignetting = writtenVignettingMap(hdf5File);
    ASSERT_EQ(10u, vignetting.n_rows);
    ASSERT_EQ(8u, vignetting.n_cols);
    for (arma::uword i = 0; i < vignetting.n_rows; ++i) {
        for (arma::uword j = 0; j < vignetting.n_cols; ++j) {
            SCOPED_TRACE("pixel (" + std::to_string(i) + ", " + std::to_string(j) + ")");
            const auto corner =
                detector.pixelToPlanarFocalPlaneCoordinates(zeroPointRow + i, zeroPointColumn + j);
            const double squaredRadius =
                corner.first * corner.first + corner.second * corner.second;
            const double expected =
                focalLength * focalLength / (focalLength * focalLength + squaredRadius);
            EXPECT_NEAR(expected, vignetting(i, j), kVignettingTolerance);
        }
    }
}

TEST_F(DetectorOffsetSubfield, PsfIsPreparedForTheSubfieldCentre) {
    // The centre, CCD pixel (1005, 1504), lies 15.8 degrees from the axis: the library map of
    // 15.3707 degrees (orientation 55 degrees) is selected and turned to the centre's polar angle
    // in the detector's frame.
    DetectorChain chain(configParams, hdf5File);
    MyDetector& detector = chain.detector;
    clearCapturedLog();
    detector.setPsfForSubfield();

    EXPECT_TRUE(detector.psfIsSet());
    EXPECT_EQ(1, countLogged("DEBUG  ",
                             "PointSpreadFunction: Selected PSF T6000/ar15370/az0, "
                             "rotation set to 55.000000 degrees."));
    const auto centre = detector.getPlanarFocalPlaneCoordinatesOfSubfieldCenter();
    HDF5File library("../testData/psfLibrary.hdf5", true);
    const double libraryOrientation =
        deg2rad(library.readDoubleDatasetAttribute("T6000/ar15370", "az0", "orientation"));
    const double expected = std::atan2(centre.second, centre.first) -
                            detector.getOrientationAngle() - libraryOrientation;
    EXPECT_NEAR(expected, hdf5File.readDoubleGroupAttribute("/PSF", "rotationAngle"),
                kAngleTolerance);
}

}  // namespace detector_offset_subfield_test
