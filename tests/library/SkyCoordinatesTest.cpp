// Sky coordinates: the haversine distance against an independent vector form, its symmetry
// and antipodes, the list form, and the ecliptic and galactic conversions as rotations of the
// sphere (distances kept, poles where the frame constants put them, the celestial poles
// converting normally).
#include "Exceptions.h"
#include "SkyCoordinates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace sky_coordinates_test {

constexpr double kDegrees = 57.29577951308232;  // units per radian
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kAngleTolerance = 1e-12;           // [rad], well-conditioned distances
constexpr double kRotationTolerance = 1e-9;         // [rad], after a conversion with asin and atan2
constexpr double kPoleTolerance = 1e-6;             // [rad], asin near +-1 loses half the digits
constexpr double kAntipodeTolerance = 1e-7;         // [rad], the haversine form near pi, likewise
constexpr double kPoleLatitudeToleranceDeg = 5e-4;  // [deg], against latitudes given to 5 decimals
constexpr double kConversionToleranceDeg = 1e-9;    // [deg], the same pole converted twice

struct Position {
    double ra;   // [deg]
    double dec;  // [deg]
};

// A spread of positions, including both celestial poles and the wrap of right ascension.
const std::vector<Position> kPositions = {
    {0, 0},     {37, 12},  {120, -45}, {178, -70}, {200, 33},  {300, 60},
    {359.5, 5}, {90, -89}, {10, 89.5}, {0, 90},    {123, -90}, {250, -20},
};

// Great-circle angle [rad] from unit vectors: atan2(|a x b|, a . b), accurate at any angle.
double vectorDistance(const Position& a, const Position& b) {
    const double ra1 = a.ra / kDegrees, dec1 = a.dec / kDegrees;
    const double ra2 = b.ra / kDegrees, dec2 = b.dec / kDegrees;
    const double u[3] = {std::cos(dec1) * std::cos(ra1), std::cos(dec1) * std::sin(ra1),
                         std::sin(dec1)};
    const double v[3] = {std::cos(dec2) * std::cos(ra2), std::cos(dec2) * std::sin(ra2),
                         std::sin(dec2)};
    const double cross[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                             u[0] * v[1] - u[1] * v[0]};
    const double dot = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    return std::atan2(std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]),
                      dot);
}

std::string describe(const Position& a, const Position& b) {
    return "(" + std::to_string(a.ra) + ", " + std::to_string(a.dec) + ") to (" +
           std::to_string(b.ra) + ", " + std::to_string(b.dec) + ")";
}

TEST(SkyDistance, AgreesWithVectorFormAndIsSymmetric) {
    for (const Position& a : kPositions) {
        for (const Position& b : kPositions) {
            SCOPED_TRACE(describe(a, b));
            const SkyCoordinates sa(a.ra, a.dec, kDegrees);
            const SkyCoordinates sb(b.ra, b.dec, kDegrees);
            const double d = angularDistanceBetween(sa, sb, 1.0);
            EXPECT_NEAR(vectorDistance(a, b), d, kAngleTolerance);
            EXPECT_EQ(d, angularDistanceBetween(sb, sa, 1.0));
            EXPECT_DOUBLE_EQ(d * kDegrees, angularDistanceBetween(sa, sb, kDegrees));
        }
    }
}

TEST(SkyDistance, ZeroToItselfAndPiToTheAntipode) {
    for (const Position& a : kPositions) {
        SCOPED_TRACE(describe(a, a));
        const SkyCoordinates sa(a.ra, a.dec, kDegrees);
        EXPECT_EQ(0.0, angularDistanceBetween(sa, sa, kDegrees));

        const SkyCoordinates antipode(a.ra + 180.0, -a.dec, kDegrees);
        const double d = angularDistanceBetween(sa, antipode, 1.0);
        EXPECT_FALSE(std::isnan(d));
        EXPECT_NEAR(kPi, d, kAntipodeTolerance);
    }
}

// The list form takes radians and scales only its results.
TEST(SkyDistance, ListFormMatchesPairwiseForm) {
    std::vector<double> ras;
    std::vector<double> decs;
    for (const Position& p : kPositions) {
        ras.push_back(p.ra / kDegrees);
        decs.push_back(p.dec / kDegrees);
    }
    const Position centre = {178, -70};
    const SkyCoordinates sc(centre.ra, centre.dec, kDegrees);

    const std::vector<double> distances =
        angularDistanceBetween(centre.ra / kDegrees, centre.dec / kDegrees, ras, decs, kDegrees);
    ASSERT_EQ(ras.size(), distances.size());
    for (std::size_t i = 0; i < ras.size(); ++i) {
        SCOPED_TRACE(describe(centre, kPositions[i]));
        const SkyCoordinates other(ras[i], decs[i], 1.0);
        EXPECT_EQ(angularDistanceBetween(sc, other, kDegrees), distances[i]);
    }

    EXPECT_TRUE(angularDistanceBetween(0.0, 0.0, {}, {}, 1.0).empty());
}

TEST(SkyDistance, ListFormRefusesFewerDeclinationsThanRightAscensions) {
    const std::vector<double> ras = {0.1, 0.2, 0.3};
    const std::vector<double> decs = {0.1, 0.2};
    EXPECT_THROW(angularDistanceBetween(0.0, 0.0, ras, decs, 1.0), IllegalArgumentException);

    // Extra declinations are not consulted.
    const std::vector<double> moreDecs = {0.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(3u, angularDistanceBetween(0.0, 0.0, ras, moreDecs, 1.0).size());
}

// Both conversions are rotations of the sphere: they keep every distance, and their results
// lie in the stated ranges.
TEST(SkyConversion, KeepsDistancesAndRanges) {
    using Conversion = std::pair<double, double> (SkyCoordinates::*)(double) const;
    const std::pair<const char*, Conversion> conversions[] = {
        {"ecliptic", &SkyCoordinates::toEcliptic}, {"galactic", &SkyCoordinates::toGalactic}};

    for (const auto& conversion : conversions) {
        for (const Position& a : kPositions) {
            const std::pair<double, double> ca =
                (SkyCoordinates(a.ra, a.dec, kDegrees).*conversion.second)(1.0);
            SCOPED_TRACE(std::string(conversion.first) + " of " + describe(a, a));
            EXPECT_GE(ca.first, 0.0);
            EXPECT_LT(ca.first, kTwoPi);
            EXPECT_GE(ca.second, -kPi / 2);
            EXPECT_LE(ca.second, kPi / 2);

            for (const Position& b : kPositions) {
                SCOPED_TRACE(describe(a, b));
                const std::pair<double, double> cb =
                    (SkyCoordinates(b.ra, b.dec, kDegrees).*conversion.second)(1.0);
                const double converted =
                    angularDistanceBetween(SkyCoordinates(ca.first, ca.second, 1.0),
                                           SkyCoordinates(cb.first, cb.second, 1.0), 1.0);
                EXPECT_NEAR(vectorDistance(a, b), converted, kRotationTolerance);
            }
        }
    }
}

// The poles of the two frames, from the frame constants: the ecliptic pole lies at right
// ascension 270 deg, 90 deg - obliquity; the galactic pole 90 deg before the node, at
// 90 deg - inclination. Neither is hit exactly, so both convert.
TEST(SkyConversion, FramePolesSitWhereTheConstantsPutThem) {
    const double obliquity = 0.409087723;
    const double inclination = 1.0925761117484503;
    const double nodeRa = 4.926191813753995;

    const double eclipticLatitude =
        SkyCoordinates(270.0 / kDegrees, kPi / 2 - obliquity, 1.0).toEcliptic(1.0).second;
    EXPECT_NEAR(kPi / 2, eclipticLatitude, kPoleTolerance);

    const double galacticLatitude =
        SkyCoordinates(nodeRa - kPi / 2, kPi / 2 - inclination, 1.0).toGalactic(1.0).second;
    EXPECT_NEAR(kPi / 2, galacticLatitude, kPoleTolerance);
}

// Declinations of exactly +-90 deg are one point each, whatever the right ascension, and are
// no pole of either frame.
TEST(SkyConversion, CelestialPolesConvertNormally) {
    for (const double dec : {90.0, -90.0}) {
        const std::pair<double, double> eclipticReference =
            SkyCoordinates(0.0, dec, kDegrees).toEcliptic(kDegrees);
        const std::pair<double, double> galacticReference =
            SkyCoordinates(0.0, dec, kDegrees).toGalactic(kDegrees);
        const double sign = dec > 0 ? 1.0 : -1.0;
        EXPECT_NEAR(sign * 66.56071, eclipticReference.second, kPoleLatitudeToleranceDeg);
        EXPECT_NEAR(sign * 27.4, galacticReference.second, kConversionToleranceDeg);

        for (const double ra : {45.0, 180.0, 300.0}) {
            SCOPED_TRACE("ra " + std::to_string(ra) + ", dec " + std::to_string(dec));
            const SkyCoordinates pole(ra, dec, kDegrees);
            const std::pair<double, double> ecliptic = pole.toEcliptic(kDegrees);
            const std::pair<double, double> galactic = pole.toGalactic(kDegrees);
            EXPECT_NEAR(eclipticReference.first, ecliptic.first, kConversionToleranceDeg);
            EXPECT_NEAR(eclipticReference.second, ecliptic.second, kConversionToleranceDeg);
            EXPECT_NEAR(galacticReference.first, galactic.first, kConversionToleranceDeg);
            EXPECT_NEAR(galacticReference.second, galactic.second, kConversionToleranceDeg);
        }
    }
}

// The out-parameter forms convert their arguments, not the stored position, and return the
// longitude.
TEST(SkyConversion, OutParameterFormsReturnTheLongitude) {
    const SkyCoordinates stored(0.0, 0.0, 1.0);
    const double ra = 2.0943951023931953;
    const double dec = -0.7853981633974483;

    double lon = -1.0, lat = -1.0;
    const double returnedLon = stored.equatorial2ecliptic(ra, dec, lon, lat);
    EXPECT_EQ(lon, returnedLon);
    const std::pair<double, double> ecliptic = SkyCoordinates(ra, dec, 1.0).toEcliptic(1.0);
    EXPECT_EQ(ecliptic.first, lon);
    EXPECT_EQ(ecliptic.second, lat);

    double l = -1.0, b = -1.0;
    const double returnedL = stored.equatorial2galactic(ra, dec, l, b);
    EXPECT_EQ(l, returnedL);
    const std::pair<double, double> galactic = SkyCoordinates(ra, dec, 1.0).toGalactic(1.0);
    EXPECT_EQ(galactic.first, l);
    EXPECT_EQ(galactic.second, b);
}

}  // namespace sky_coordinates_test
