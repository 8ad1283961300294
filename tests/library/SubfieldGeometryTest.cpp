// The sub-field geometry built from plain numbers: the pixel axes on the focal plane, round trips
// between pixel and focal-plane coordinates over a grid of positions and orientations, the centre
// and corners, the solid angle of a pixel and the half-open edges of isInSubfield.
#include "SubfieldGeometry.h"
#include "Units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

namespace subfield_geometry_test {

constexpr double kMillimetreTolerance = 1e-12;  // [mm], tens of units in the last place at 100 mm
constexpr double kPixelTolerance = 1e-9;        // [pixels]
constexpr double kRelativeTolerance = 1e-15;    // a few units in the last place

// The detector test configuration's CCD and sub-field, turned by the given angle.
SubfieldGeometry detectorTestGeometry(double orientationDegrees) {
    return {82.18, 1.0, deg2rad(orientationDegrees), 18.0, 1000, 1500, 10, 8};
}

std::string pointText(const std::pair<double, double>& point) {
    return "(" + std::to_string(point.first) + ", " + std::to_string(point.second) + ")";
}

void expectNear(const std::pair<double, double>& expected, const std::pair<double, double>& actual,
                double tolerance) {
    EXPECT_NEAR(expected.first, actual.first, tolerance);
    EXPECT_NEAR(expected.second, actual.second, tolerance);
}

std::pair<double, double> difference(const std::pair<double, double>& to,
                                     const std::pair<double, double>& from) {
    return {to.first - from.first, to.second - from.second};
}

TEST(SubfieldGeometry, PixelAxesTurnWithTheOrientation) {
    // The focal-plane direction of one step along a column and along a row; with no turn columns
    // run along x and rows along y, and a positive angle turns both counterclockwise.
    const double half = std::sqrt(0.5);
    const struct {
        double degrees;
        std::pair<double, double> columnStep, rowStep;
    } cases[] = {{0.0, {1.0, 0.0}, {0.0, 1.0}},     {90.0, {0.0, 1.0}, {-1.0, 0.0}},
                 {180.0, {-1.0, 0.0}, {0.0, -1.0}}, {270.0, {0.0, -1.0}, {1.0, 0.0}},
                 {-90.0, {0.0, -1.0}, {1.0, 0.0}},  {45.0, {half, half}, {-half, half}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.degrees) + " degrees");
        const SubfieldGeometry geometry = detectorTestGeometry(c.degrees);
        const double mmPerPixel = geometry.pixelSize / 1000.0;
        for (const auto& [row, column] : {std::make_pair(0.0, 0.0), std::make_pair(250.0, -40.5),
                                          std::make_pair(-3.25, 4509.0)}) {
            const std::pair<double, double> expected = {
                geometry.originOffsetX +
                    mmPerPixel * (column * c.columnStep.first + row * c.rowStep.first),
                geometry.originOffsetY +
                    mmPerPixel * (column * c.columnStep.second + row * c.rowStep.second)};
            expectNear(expected, geometry.pixelToPlanarFocalPlaneCoordinates(row, column),
                       kMillimetreTolerance);
        }
    }
}

TEST(SubfieldGeometry, PixelAndFocalPlaneCoordinatesRoundTrip) {
    const double orientations[] = {0.0, 17.3, 90.0, 135.0, 180.0, 251.0, 270.0, -45.0, 360.0};
    const std::pair<double, double> origins[] = {{0.0, 0.0}, {82.18, 1.0}, {-40.5, 63.25}};
    const double pixelSizes[] = {18.0, 13.5, 1.0};  // [micrometres]
    const double pixelCoordinates[] = {-100.25, 0.0, 0.5, 999.875, 1500.75, 4509.999};
    const double focalPlaneCoordinates[] = {-95.5, -1.0, 0.0, 0.018, 47.3, 120.0};  // [mm]
    for (double degrees : orientations) {
        for (const auto& origin : origins) {
            for (double pixelSize : pixelSizes) {
                const SubfieldGeometry geometry{
                    origin.first, origin.second, deg2rad(degrees), pixelSize, 0, 0, 10, 10};
                SCOPED_TRACE(std::to_string(degrees) + " degrees, origin " + pointText(origin) +
                             ", " + std::to_string(pixelSize) + " micrometres");
                for (double row : pixelCoordinates) {
                    for (double column : pixelCoordinates) {
                        const auto planar =
                            geometry.pixelToPlanarFocalPlaneCoordinates(row, column);
                        expectNear({row, column},
                                   geometry.planarFocalPlaneToPixelCoordinates(planar.first,
                                                                               planar.second),
                                   kPixelTolerance);
                    }
                }
                for (double x : focalPlaneCoordinates) {
                    for (double y : focalPlaneCoordinates) {
                        const auto pixel = geometry.planarFocalPlaneToPixelCoordinates(x, y);
                        expectNear(
                            {x, y},
                            geometry.pixelToPlanarFocalPlaneCoordinates(pixel.first, pixel.second),
                            kMillimetreTolerance);
                    }
                }
            }
        }
    }
}

TEST(SubfieldGeometry, CornersAndCentreOfASquareSubfield) {
    // 10 x 10 pixels of 10 micrometres from CCD pixel (0, 0) at the focal plane's origin.
    const SubfieldGeometry geometry{0.0, 0.0, 0.0, 10.0, 0, 0, 10, 10};
    const SubfieldGeometry::Corners corners = geometry.corners();
    expectNear({0.0, 0.0}, corners.lowerLeft, kMillimetreTolerance);
    expectNear({0.1, 0.0}, corners.lowerRight, kMillimetreTolerance);
    expectNear({0.1, 0.1}, corners.upperRight, kMillimetreTolerance);
    expectNear({0.0, 0.1}, corners.upperLeft, kMillimetreTolerance);
    expectNear({0.05, 0.05}, geometry.centre(), kMillimetreTolerance);
}

TEST(SubfieldGeometry, CornersOfTheLargestCountsLieBeyondTwoToThe31Pixels) {
    // A zero point and a size of up to 2^31 - 1 pixels each: the far corner's CCD coordinates
    // pass 2^31, and are still those of the sum.
    const SubfieldGeometry geometry{0.0,         0.0,         0.0, 1000.0,
                                    2147483647u, 2147483000u, 2u,  2147483647u};
    const SubfieldGeometry::Corners corners = geometry.corners();
    // Pixels of 1 mm, not turned: (x, y) in mm are the (column, row) in pixels.
    EXPECT_EQ(std::make_pair(2147483000.0, 2147483647.0), corners.lowerLeft);
    EXPECT_EQ(std::make_pair(4294966647.0, 2147483647.0), corners.lowerRight);
    EXPECT_EQ(std::make_pair(4294966647.0, 2147483649.0), corners.upperRight);
    EXPECT_EQ(std::make_pair(2147483000.0, 2147483649.0), corners.upperLeft);
}

TEST(SubfieldGeometry, CornersSpanTheSubfieldAndTheCentreHalvesBothDiagonals) {
    const double orientations[] = {0.0, 30.0, 90.0, 200.0, -72.5};
    // Odd sizes put the centre half a pixel off the grid.
    const struct {
        unsigned int zeroPointRow, zeroPointColumn, numRows, numColumns;
    } subfields[] = {{0, 0, 10, 10}, {1000, 1500, 10, 8}, {3, 7, 1, 1}, {4000, 12, 5, 333}};
    for (double degrees : orientations) {
        for (const auto& s : subfields) {
            const SubfieldGeometry geometry{-12.5,     7.75,           deg2rad(degrees),
                                            13.5,      s.zeroPointRow, s.zeroPointColumn,
                                            s.numRows, s.numColumns};
            SCOPED_TRACE(std::to_string(degrees) + " degrees, " + std::to_string(s.numRows) +
                         " x " + std::to_string(s.numColumns) + " pixels at (" +
                         std::to_string(s.zeroPointRow) + ", " + std::to_string(s.zeroPointColumn) +
                         ")");
            const SubfieldGeometry::Corners corners = geometry.corners();
            expectNear(
                geometry.pixelToPlanarFocalPlaneCoordinates(s.zeroPointRow, s.zeroPointColumn),
                corners.lowerLeft, kMillimetreTolerance);

            // Along the columns by NC pixels, along the rows by NR: the axes of the pixel grid.
            const double mmPerPixel = geometry.pixelSize / 1000.0;
            const auto columnStep = difference(geometry.pixelToPlanarFocalPlaneCoordinates(0, 1),
                                               geometry.pixelToPlanarFocalPlaneCoordinates(0, 0));
            const auto rowStep = difference(geometry.pixelToPlanarFocalPlaneCoordinates(1, 0),
                                            geometry.pixelToPlanarFocalPlaneCoordinates(0, 0));
            const auto alongColumns =
                std::make_pair(s.numColumns * columnStep.first, s.numColumns * columnStep.second);
            const auto alongRows =
                std::make_pair(s.numRows * rowStep.first, s.numRows * rowStep.second);
            expectNear(alongColumns, difference(corners.lowerRight, corners.lowerLeft),
                       kMillimetreTolerance);
            expectNear(alongColumns, difference(corners.upperRight, corners.upperLeft),
                       kMillimetreTolerance);
            expectNear(alongRows, difference(corners.upperLeft, corners.lowerLeft),
                       kMillimetreTolerance);
            EXPECT_NEAR(s.numColumns * mmPerPixel,
                        std::hypot(alongColumns.first, alongColumns.second), kMillimetreTolerance);

            const auto centre = geometry.centre();
            for (const auto& [from, to] : {std::make_pair(corners.lowerLeft, corners.upperRight),
                                           std::make_pair(corners.lowerRight, corners.upperLeft)}) {
                expectNear({0.5 * (from.first + to.first), 0.5 * (from.second + to.second)}, centre,
                           kMillimetreTolerance);
            }
        }
    }
}

TEST(SubfieldGeometry, SolidAngleOfOnePixelIsTheSquareOfItsSide) {
    // Plate scale [arcsec / micrometre] times pixel size [micrometres]: the side in arcseconds.
    const struct {
        double plateScale, pixelSize;
    } cases[] = {{1.0, 3600.0}, {0.8333, 18.0}, {2.5, 10.0}, {1e-3, 1.0}, {15.0, 1e4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.plateScale) + " arcsec per micrometre, " +
                     std::to_string(c.pixelSize) + " micrometres");
        // Turning and moving the sub-field changes nothing of its pixels' size.
        const SubfieldGeometry geometry{-3.0, 40.0, deg2rad(33.0), c.pixelSize, 17, 2, 4, 9};
        const double side = arcsec2rad(c.plateScale * c.pixelSize);  // [rad]
        EXPECT_NEAR(side * side, geometry.solidAngleOfOnePixel(c.plateScale),
                    kRelativeTolerance * side * side);
    }
    // A pixel of one degree square spans 1 / (180 / pi)^2 sr, the square rounded once: the square
    // of the rounded degrees per radian is one unit in the last place larger.
    const long double degreesPerRadian = 180.0L / 3.141592653589793238462643383279502884L;
    const double squareDegreesPerSteradian =
        static_cast<double>(degreesPerRadian * degreesPerRadian);
    const SubfieldGeometry degreePixel{0.0, 0.0, 0.0, 3600.0, 0, 0, 1, 1};
    EXPECT_EQ(1.0 / squareDegreesPerSteradian, degreePixel.solidAngleOfOnePixel(1.0));
    // A side of exactly 25 arcseconds (2.5 arcsec per micrometre, 10 micrometres) is rounded
    // once into degrees; 10 micrometres in degrees first would round twice.
    const SubfieldGeometry exactSide{0.0, 0.0, 0.0, 10.0, 0, 0, 1, 1};
    const double sideDegrees = 25.0 / 3600.0;
    EXPECT_EQ(sideDegrees * sideDegrees / squareDegreesPerSteradian,
              exactSide.solidAngleOfOnePixel(2.5));
}

TEST(SubfieldGeometry, IsInSubfieldHoldsTheLowEdgesAndNotTheHighOnes) {
    // CCD rows [3, 13) and columns [5, 9), pixels of 1 mm: the edges map to the focal plane and
    // back exactly with these origins and orientations, so the checks below see the edges
    // themselves.
    const struct {
        std::pair<double, double> origin;  // [mm]
        double degrees;
    } placements[] = {
        {{2.5, -1.25}, 0.0}, {{0.0, 0.0}, 90.0}, {{0.0, 0.0}, 180.0}, {{0.0, 0.0}, 270.0}};
    constexpr double kJustOff = 1e-9;  // [pixels]
    const struct {
        double row, column;
        bool inside;
    } cases[] = {{3.0, 7.0, true},
                 {13.0, 7.0, false},
                 {8.0, 5.0, true},
                 {8.0, 9.0, false},
                 {3.0, 5.0, true},
                 {13.0, 9.0, false},
                 {3.0, 9.0, false},
                 {13.0, 5.0, false},
                 {3.0 - kJustOff, 7.0, false},
                 {13.0 - kJustOff, 7.0, true},
                 {8.0, 5.0 - kJustOff, false},
                 {8.0, 9.0 - kJustOff, true},
                 {13.0 - kJustOff, 9.0 - kJustOff, true}};
    for (const auto& placement : placements) {
        const SubfieldGeometry geometry{placement.origin.first,
                                        placement.origin.second,
                                        deg2rad(placement.degrees),
                                        1000.0,
                                        3,
                                        5,
                                        10,
                                        4};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(placement.degrees) + " degrees, pixel (" +
                         std::to_string(c.row) + ", " + std::to_string(c.column) + ")");
            const auto planar = geometry.pixelToPlanarFocalPlaneCoordinates(c.row, c.column);
            const auto pixel =
                geometry.planarFocalPlaneToPixelCoordinates(planar.first, planar.second);
            if (c.row == std::round(c.row) && c.column == std::round(c.column)) {
                ASSERT_EQ(c.row, pixel.first);
                ASSERT_EQ(c.column, pixel.second);
            }
            EXPECT_EQ(c.inside, geometry.isInSubfield(planar.first, planar.second));
        }
    }
}

}  // namespace subfield_geometry_test
