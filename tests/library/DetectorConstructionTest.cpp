// Behaviour of the detector's construction: a second detector on the same file, a sub-field of
// another shape, the pixel range of the sub-field and the geometry the configuration gives it.
// The refusals of configuration values are in DetectorRefusalTest.cpp.
#include "Detector.h"
#include "DetectorBehaviourFixture.h"
#include "Logger.h"
#include "SubfieldGeometry.h"
#include "Units.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <tuple>
#include <utility>

namespace detector_construction_test {

using namespace detector_behaviour;

TEST_F(DetectorBehaviour, SecondDetectorOnTheSameFileFails) {
    auto chain = makeChain();
    EXPECT_THROW(ProbeDetector second(chain->configuration, chain->file, chain->camera),
                 H5::Exception);
}

TEST_F(DetectorBehaviour, SetSubfieldOfAnotherShapeEndsTheProcess) {
    const std::string outputFile = scratchFile("death.hdf5");
    // Written here, not first in the child that dies, so that this process removes it too.
    chains.catalogue();
    EXPECT_EXIT(
        {
            auto chain = makeChainOnFile(outputFile, {});
            Log.addOutputStream(std::cerr, Logger::ERROR);
            chain->detector->setSubfield(arma::Mat<float>(11, 10, arma::fill::zeros));
        },
        testing::ExitedWithCode(1),
        "Detector: setSubfield with incompatible array shape: \\(11, 10\\) != \\(10, 10\\)");
}

TEST_F(DetectorBehaviour, IsInSubfieldIsTheHalfOpenPixelRange) {
    // Sub-field at CCD rows and columns [3, 13) x [5, 15), rotated by 30 degrees.
    auto chain = makeChain({{"SubField/ZeroPointRow", "3"},
                            {"SubField/ZeroPointColumn", "5"},
                            {"CCD/Orientation", "30.0"},
                            {"CCD/OriginOffsetX", "1.5"}});
    struct Case {
        double row, column;
        bool inside;
    };
    const Case cases[] = {{8.0, 10.0, true},     {3.001, 5.001, true},   {12.999, 14.999, true},
                          {13.001, 10.0, false}, {8.0, 15.001, false},   {2.999, 10.0, false},
                          {8.0, 4.999, false},   {13.001, 15.001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("pixel (" + std::to_string(c.row) + ", " + std::to_string(c.column) + ")");
        const auto focalPlane =
            chain->detector->pixelToPlanarFocalPlaneCoordinates(c.row, c.column);
        EXPECT_EQ(c.inside, chain->detector->isInSubfield(focalPlane.first, focalPlane.second));
    }
}

TEST_F(DetectorBehaviour, GeometryIsTheConfiguredOneAndTheOperationsForwardToIt) {
    // Every number differs from the others, so that one taken for another shows.
    auto chain = makeChain({{"CCD/OriginOffsetX", "1.5"},
                            {"CCD/OriginOffsetY", "-0.75"},
                            {"CCD/Orientation", "30.0"},
                            {"CCD/PixelSize", "13.5"},
                            {"SubField/ZeroPointRow", "3"},
                            {"SubField/ZeroPointColumn", "5"},
                            {"SubField/NumRows", "10"},
                            {"SubField/NumColumns", "7"}});
    ProbeDetector& detector = *chain->detector;
    SubfieldGeometry expected{1.5, -0.75, deg2rad(30.0), 13.5, 3, 5, 10, 7};
    constexpr double kPlateScale = 0.8333;  // [arcsec / micrometre]

    // Bit for bit: the detector's results are the geometry's.
    auto expectForwarded = [&](const std::string& state) {
        SCOPED_TRACE(state);
        const SubfieldGeometry geometry = detector.subfieldGeometry();
        EXPECT_EQ(
            std::make_tuple(expected.originOffsetX, expected.originOffsetY,
                            expected.orientationAngle, expected.pixelSize, expected.zeroPointRow,
                            expected.zeroPointColumn, expected.numRows, expected.numColumns),
            std::make_tuple(geometry.originOffsetX, geometry.originOffsetY,
                            geometry.orientationAngle, geometry.pixelSize, geometry.zeroPointRow,
                            geometry.zeroPointColumn, geometry.numRows, geometry.numColumns));
        const SubfieldGeometry::Corners corners = expected.corners();
        EXPECT_EQ(std::make_tuple(corners.lowerLeft.first, corners.lowerLeft.second,
                                  corners.lowerRight.first, corners.lowerRight.second,
                                  corners.upperRight.first, corners.upperRight.second,
                                  corners.upperLeft.first, corners.upperLeft.second),
                  detector.getPlanarFocalPlaneCoordinatesOfSubfieldCorners());
        EXPECT_EQ(expected.centre(), detector.getPlanarFocalPlaneCoordinatesOfSubfieldCenter());
        EXPECT_EQ(expected.solidAngleOfOnePixel(kPlateScale),
                  detector.getSolidAngleOfOnePixel(kPlateScale));
        // On the sub-field before the move or after it, or on neither.
        for (const auto& [row, column] :
             {std::make_pair(3.0, 5.0), std::make_pair(12.75, 6.5), std::make_pair(40.5, 11.5),
              std::make_pair(45.0, 8.0), std::make_pair(-2.0, 11.0)}) {
            const auto planar = expected.pixelToPlanarFocalPlaneCoordinates(row, column);
            EXPECT_EQ(planar, detector.pixelToPlanarFocalPlaneCoordinates(row, column));
            EXPECT_EQ(expected.planarFocalPlaneToPixelCoordinates(planar.first, planar.second),
                      detector.planarFocalPlaneToPixelCoordinates(planar.first, planar.second));
            EXPECT_EQ(expected.isInSubfield(planar.first, planar.second),
                      detector.isInSubfield(planar.first, planar.second));
        }
    };
    expectForwarded("as configured");
    // A subclass that moves the zero-point row moves the geometry with it.
    detector.setZeroPointRow(40);
    expected.zeroPointRow = 40;
    expectForwarded("zero-point row moved to 40");
}

}  // namespace detector_construction_test
