/*
 * Checks SkyCoordinates against fixed expected values: the angular distance between two positions,
 * and the conversion of equatorial positions to galactic and ecliptic longitude and latitude. The
 * last constructor argument and the conversion argument give units per radian. Each position
 * therefore runs twice: once with degrees per radian, and once with 1, where inputs, expectations
 * and tolerances all pass through deg2rad.
 */
#pragma once

// Angular distance and the conversions of equatorial coordinates to galactic and ecliptic ones,
// each position first in degrees and then in radians.
#include "SkyCoordinates.h"
#include "TestLog.h"
#include "Units.h"

#include <gtest/gtest.h>

#include <tuple>

// Units per radian of angles given in degrees.
constexpr double kSkyCoordinatesDegrees = 57.29577951308232;

// The expected values and tolerances below stay literals: a failure prints them as written, and
// the report's texts are kept.

TEST(SkyCoordinatesTest, angularDistance) {
    logRunningTest();

    SkyCoordinates a(0, 0, kSkyCoordinatesDegrees);
    SkyCoordinates b(178, -70, kSkyCoordinatesDegrees);

    // The distance takes the same units-per-radian scale, so the result here is in degrees.
    double angle = angularDistanceBetween(a, b, kSkyCoordinatesDegrees);

    ASSERT_NEAR(angle, 109.98730, 1.e-5);
}

TEST(SkyCoordinates, conversionEquatorialToGalactic) {
    logRunningTest();

    // Each std::tie assignment overwrites both values, so these initial zeros are never compared.
    double longitude = 0.0;
    double latitude = 0.0;

    // Degrees.
    std::tie(longitude, latitude) =
        SkyCoordinates(0, 0, kSkyCoordinatesDegrees).toGalactic(kSkyCoordinatesDegrees);
    ASSERT_NEAR(longitude, 97.74216087, 1.e-4);
    ASSERT_NEAR(latitude, -60.18102400, 1.e-4);

    std::tie(longitude, latitude) =
        SkyCoordinates(120, -45, kSkyCoordinatesDegrees).toGalactic(kSkyCoordinatesDegrees);
    ASSERT_NEAR(longitude, 260.18944349, 1.e-4);
    ASSERT_NEAR(latitude, -7.70210503, 1.e-4);

    // The north celestial pole: not a galactic pole, so it converts normally.
    std::tie(longitude, latitude) =
        SkyCoordinates(180, 90, kSkyCoordinatesDegrees).toGalactic(kSkyCoordinatesDegrees);
    ASSERT_NEAR(longitude, 123.00000000, 1.e-4);
    ASSERT_NEAR(latitude, 27.40000000, 1.e-4);

    // Radians.
    std::tie(longitude, latitude) = SkyCoordinates(0, 0, 1).toGalactic(1);
    // The tolerance is converted as well, so it spans the same angle as in the degree case.
    ASSERT_NEAR(longitude, deg2rad(97.74216087), deg2rad(1.e-4));
    ASSERT_NEAR(latitude, deg2rad(-60.18102400), deg2rad(1.e-4));

    std::tie(longitude, latitude) = SkyCoordinates(deg2rad(120), deg2rad(-45), 1).toGalactic(1);
    ASSERT_NEAR(longitude, deg2rad(260.18944349), deg2rad(1.e-4));
    ASSERT_NEAR(latitude, deg2rad(-7.70210503), deg2rad(1.e-4));

    std::tie(longitude, latitude) = SkyCoordinates(deg2rad(180), deg2rad(90), 1).toGalactic(1);
    ASSERT_NEAR(longitude, deg2rad(123.00000000), deg2rad(1.e-4));
    ASSERT_NEAR(latitude, deg2rad(27.40000000), deg2rad(1.e-4));
}

TEST(SkyCoordinates, conversionEquatorialToEcliptic) {
    logRunningTest();

    double longitude = 0.0;
    double latitude = 0.0;

    // Degrees.
    std::tie(longitude, latitude) =
        SkyCoordinates(0, 0, kSkyCoordinatesDegrees).toEcliptic(kSkyCoordinatesDegrees);
    // The equatorial origin lies on both the equator and the ecliptic, so it maps to ecliptic (0,
    // 0).
    ASSERT_NEAR(longitude, 0.0, 1.e-4);
    ASSERT_NEAR(latitude, 0.0, 1.e-4);

    std::tie(longitude, latitude) =
        SkyCoordinates(120, -45, kSkyCoordinatesDegrees).toEcliptic(kSkyCoordinatesDegrees);
    // Off-origin ecliptic results are held to 5e-4 rather than the 1e-4 used for the galactic
    // ones.
    ASSERT_NEAR(longitude, 141.56549538, 5.e-4);
    ASSERT_NEAR(latitude, -63.16948415, 5.e-4);

    std::tie(longitude, latitude) =
        SkyCoordinates(180, 90, kSkyCoordinatesDegrees).toEcliptic(kSkyCoordinatesDegrees);
    // At the north celestial pole the ecliptic latitude is 90 degrees minus the obliquity, about
    // 23.44 degrees.
    ASSERT_NEAR(longitude, 90.00000, 5.e-4);
    ASSERT_NEAR(latitude, 66.56071, 5.e-4);

    // Radians.
    std::tie(longitude, latitude) = SkyCoordinates(0, 0, 1).toEcliptic(1);
    ASSERT_NEAR(longitude, deg2rad(0.0), deg2rad(1.e-4));
    ASSERT_NEAR(latitude, deg2rad(0.0), deg2rad(1.e-4));

    std::tie(longitude, latitude) = SkyCoordinates(deg2rad(120), deg2rad(-45), 1).toEcliptic(1);
    ASSERT_NEAR(longitude, deg2rad(141.56549538), deg2rad(5.e-4));
    ASSERT_NEAR(latitude, deg2rad(-63.16948415), deg2rad(5.e-4));

    std::tie(longitude, latitude) = SkyCoordinates(deg2rad(180), deg2rad(90), 1).toEcliptic(1);
    ASSERT_NEAR(longitude, deg2rad(90.00000), deg2rad(5.e-4));
    ASSERT_NEAR(latitude, deg2rad(66.56071), deg2rad(5.e-4));
}
