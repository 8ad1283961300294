#pragma once

// The camera's gnomonic distances, its angular-to-planar projection and its radial field
// distortion, on a camera chain built from the camera test configuration.
#include "CameraTest.h"
#include "MyCamera.h"
#include "Polynomial1D.h"
#include "TestLog.h"
#include "Units.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// Tolerances, named after what they bound.
constexpr double kFieldAngleToleranceDeg = 0.0001;  // gnomonic distance [deg]
constexpr double kProjectionToleranceMm = 0.00001;  // planar or distorted position [mm]
// The optical design's distortion map against the degree-3 fit, forward and back, against the
// fit and its inverse chained, and against the closer degree-4 fit [mm].
constexpr double kDegree3DistortionToleranceMm = 0.006;
constexpr double kDistortionRoundTripToleranceMm = 0.02;
constexpr double kDegree4DistortionToleranceMm = 0.002;

TEST_F(CameraTest, GnomonicRadialDistance) {
    logRunningTest();

    // Diagonal positions (d, d) in degrees; their gnomonic distances are the field angles of the
    // PSF library, and xFP = yFP their planar coordinates for a focal length of 247.12595 mm.
    // clang-format off
    std::vector<std::map<std::string, double>> table = {
        {{"xDeg", 0.0}, {"yDeg", 0.0}, {"xFP", 0.0}, {"yFP", 0.0}, {"radius", 0.0}},
        {{"xDeg", 1.0}, {"yDeg", 1.0}, {"xFP", 4.3136}, {"yFP", 4.3136}, {"radius", 1.4141}},
        {{"xDeg", 2.0}, {"yDeg", 2.0}, {"xFP", 8.629828}, {"yFP", 8.629828}, {"radius", 2.8273}},
        {{"xDeg", 3.0}, {"yDeg", 3.0}, {"xFP", 12.951322}, {"yFP", 12.951322}, {"radius", 4.2388}},
        {{"xDeg", 4.0}, {"yDeg", 4.0}, {"xFP", 17.28073}, {"yFP", 17.28073}, {"radius", 5.6477}},
        {{"xDeg", 5.0}, {"yDeg", 5.0}, {"xFP", 21.620719}, {"yFP", 21.620719}, {"radius", 7.0532}},
        {{"xDeg", 6.0}, {"yDeg", 6.0}, {"xFP", 25.973984}, {"yFP", 25.973984}, {"radius", 8.4545}},
        {{"xDeg", 7.0}, {"yDeg", 7.0}, {"xFP", 30.343251}, {"yFP", 30.343251}, {"radius", 9.8508}},
        {{"xDeg", 8.0}, {"yDeg", 8.0}, {"xFP", 34.731287}, {"yFP", 34.731287}, {"radius", 11.2413}},
        {{"xDeg", 9.0}, {"yDeg", 9.0}, {"xFP", 39.140906}, {"yFP", 39.140906}, {"radius", 12.6253}},
        {{"xDeg", 10.0}, {"yDeg", 10.0}, {"xFP", 43.574973}, {"yFP", 43.574973}, {"radius", 14.0019}},
        {{"xDeg", 11.0}, {"yDeg", 11.0}, {"xFP", 48.036419}, {"yFP", 48.036419}, {"radius", 15.3707}},
        {{"xDeg", 12.0}, {"yDeg", 12.0}, {"xFP", 52.528243}, {"yFP", 52.528243}, {"radius", 16.7308}},
        {{"xDeg", 13.0}, {"yDeg", 13.0}, {"xFP", 57.053521}, {"yFP", 57.053521}, {"radius", 18.0817}},
        {{"xDeg", 13.6}, {"yDeg", 13.6}, {"xFP", 59.78606}, {"yFP", 59.78606}, {"radius", 18.8876}},
    };
    // clang-format on

    CameraChain chain(configParams, hdf5File);
    MyCamera& camera = chain.camera;

    for (std::map<std::string, double>& row : table) {
        const double x = deg2rad(row["xDeg"]);
        const double y = deg2rad(row["yDeg"]);

        const double radius = camera.getGnomonicRadialDistanceFromOpticalAxis(x, y);
        EXPECT_NEAR(row["radius"], rad2deg(radius), kFieldAngleToleranceDeg);

        const std::pair<double, double> planar = camera.angularToPlanarFocalPlaneCoordinates(x, y);
        const double xFPprime = planar.first;
        const double yFPprime = planar.second;
        EXPECT_NEAR(row["xFP"], xFPprime, kProjectionToleranceMm);
        EXPECT_NEAR(row["yFP"], yFPprime, kProjectionToleranceMm);
    }
}

TEST_F(CameraTest, distortedCoordinates) {
    logRunningTest();

    CameraChain chain(configParams, hdf5File);
    MyCamera& camera = chain.camera;

    // The distorted image of the planar position (x, y) [mm] under the polynomials set last.
    const auto expectDistortedTo = [&camera](double x, double y, double xExpected,
                                             double yExpected) {
        SCOPED_TRACE("planar position (" + std::to_string(x) + ", " + std::to_string(y) + ")");
        const std::pair<double, double> distorted =
            camera.planarToDistortedFocalPlaneCoordinates(x, y);
        const double xFPdist = distorted.first;
        const double yFPdist = distorted.second;
        EXPECT_NEAR(xExpected, xFPdist, kProjectionToleranceMm);
        EXPECT_NEAR(yExpected, yFPdist, kProjectionToleranceMm);
    };

    // The identity leaves every position where it is.
    Polynomial1D p = Polynomial1D(1, {0.0, 1.0});
    camera.setDistortionPolynomial(p, p);
    expectDistortedTo(10.0, 0.0, 10.0, 0.0);
    expectDistortedTo(0.0, 10.0, 0.0, 10.0);
    expectDistortedTo(5.0, 5.0, 5.0, 5.0);

    // 2 + 0.5 r + 1.5 r^2: a radius of 10 becomes 157; sqrt(50) becomes 80.535534, which at
    // 45 degrees is 56.947222 on each axis.
    p = Polynomial1D(2, {2.0, 0.5, 1.5});
    camera.setDistortionPolynomial(p, p);
    expectDistortedTo(10.0, 0.0, 157.0, 0.0);
    expectDistortedTo(0.0, 10.0, 0.0, 157.0);
    expectDistortedTo(5.0, 5.0, 56.947222, 56.947222);
}

TEST_F(CameraTest, reproduceDistortionMap) {
    logRunningTest();

    CameraChainUpToSky chain(configParams, hdf5File);

    // Planar positions and their distorted images, from the optical design's distortion map.
    std::vector<std::map<std::string, double>> table = {
        {{"xFPmm", 0.0}, {"yFPmm", 0.0}, {"xFPdist", 0.0}, {"yFPdist", 0.0}},
        {{"xFPmm", 2.156636}, {"yFPmm", 12.951322}, {"xFPdist", 2.158552}, {"yFPdist", 12.962833}},
        {{"xFPmm", 12.951322}, {"yFPmm", 2.156636}, {"xFPdist", 12.962833}, {"yFPdist", 2.158552}},
        {{"xFPmm", 22.490223}, {"yFPmm", 52.077606}, {"xFPdist", 22.86918}, {"yFPdist", 52.955106}},
        {{"xFPmm", 52.077606}, {"yFPmm", 22.490223}, {"xFPdist", 52.955106}, {"yFPdist", 22.86918}},
        {{"xFPmm", 10.789752}, {"yFPmm", 0.0}, {"xFPdist", 10.796226}, {"yFPdist", 0.0}},
        {{"xFPmm", 24.666449}, {"yFPmm", 0.0}, {"xFPdist", 24.743989}, {"yFPdist", 0.0}},
        {{"xFPmm", 68.998805}, {"yFPmm", 0.0}, {"xFPdist", 70.734282}, {"yFPdist", 0.0}},
        {{"xFPmm", 80.296089}, {"yFPmm", 0.0}, {"xFPdist", 83.062336}, {"yFPdist", 0.0}},
    };

    Polynomial1D d =
        Polynomial1D(3, {-0.0036696919678, 1.0008542317, -4.12553764817e-05, 5.7201219949e-06});
    Polynomial1D inversePolynomial =
        Polynomial1D(3, {-0.00458067036444, 1.00110311283, -5.61136295937e-05, -4.311925329e-06});

    MyCamera camera(configParams, hdf5File, chain.telescope, chain.sky);
    camera.setDistortionPolynomial(d, inversePolynomial);

    // Forward and back through the camera.
    for (std::map<std::string, double>& row : table) {
        const std::pair<double, double> distorted =
            camera.planarToDistortedFocalPlaneCoordinates(row["xFPmm"], row["yFPmm"]);
        EXPECT_NEAR(row["xFPdist"], distorted.first, kDegree3DistortionToleranceMm);
        EXPECT_NEAR(row["yFPdist"], distorted.second, kDegree3DistortionToleranceMm);

        const std::pair<double, double> planar =
            camera.distortedToPlanarFocalPlaneCoordinates(row["xFPdist"], row["yFPdist"]);
        EXPECT_NEAR(row["xFPmm"], planar.first, kDegree3DistortionToleranceMm);
        EXPECT_NEAR(row["yFPmm"], planar.second, kDegree3DistortionToleranceMm);
    }

    // The polynomials themselves, one coordinate at a time.
    for (std::map<std::string, double>& row : table) {
        EXPECT_NEAR(row["xFPmm"], inversePolynomial(d(row["xFPmm"])),
                    kDistortionRoundTripToleranceMm);
        EXPECT_NEAR(row["yFPmm"], inversePolynomial(d(row["yFPmm"])),
                    kDistortionRoundTripToleranceMm);
    }

    // A degree-4 fit reproduces the map more closely.
    d = Polynomial1D(4, {0.000814670391532, 0.99970324817, 2.39592182367e-05, 4.44973838376e-06,
                         7.93413878401e-09});
    camera.setDistortionPolynomial(d, d);
    for (std::map<std::string, double>& row : table) {
        const std::pair<double, double> distorted =
            camera.planarToDistortedFocalPlaneCoordinates(row["xFPmm"], row["yFPmm"]);
        EXPECT_NEAR(row["xFPdist"], distorted.first, kDegree4DistortionToleranceMm);
        EXPECT_NEAR(row["yFPdist"], distorted.second, kDegree4DistortionToleranceMm);
    }
}
