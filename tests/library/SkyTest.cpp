// Behaviour of the sky model: catalogue reading, star look-ups, the solar spectrum and its
// band integrals, and the zodiacal and background-starlight look-ups with their no-data cases.
// Refusals of the catalogue: StarCatalogFileTest.cpp (path), StarCatalogRefusalTest.cpp (fields).
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "Logger.h"
#include "Sky.h"
#include "SkyData.h"
#include "TestScratch.h"
#include "Units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sky_test {

// Equal to 180 / pi. Passed as the scale of the star look-ups, it gives and takes degrees; a scale
// of 1.0 gives radians.
constexpr double kDegreesPerRadian = 57.29577951308232;
// Used only by equatorialOfEcliptic, which turns the zodiacal test points into the equatorial
// angles the sky takes.
constexpr double kObliquity = 0.409087723;  // [rad], as the sky coordinates use it
constexpr double kRelativeTolerance = 1e-9;
constexpr double kTabulatedFluxTolerance = 0.01;  // [W m^-2], against a value given to 2 decimals
constexpr double kZodiacalTableTolerance = 1e-3;  // relative, against a table given to 3 digits
// Keeps the bound above 0 where the expected value is 0, as in the spectrum's last row.
constexpr double kAbsoluteFluxFloor = 1e-6;       // added to relative bounds of values near 0
constexpr double kSameRuleTolerance = 1e-12;      // relative, the same trapezoids summed again
// Relative: a spline through the samples against the table's straight lines.
constexpr double kSplineVsLinesTolerance = 2e-3;
constexpr double kFloatSumTolerance = 1e-6;  // relative, sums of single-precision tables

// Everything logged from the first use on; never destroyed, so the logger's pointer stays valid.
std::ostringstream& capturedLog() {
    // The lambda runs on the first call only, so every mark taken later indexes into the one
    // buffer that has collected the log since then.
    static std::ostringstream* stream = [] {
        auto* s = new std::ostringstream;
        Log.addOutputStream(*s, Logger::ALL);
        return s;
    }();
    return *stream;
}

// What was logged since a mark taken with capturedLog().str().size().
std::string loggedSince(std::size_t mark) { return capturedLog().str().substr(mark); }

// Equatorial (ra, dec) [rad] of ecliptic (lon, lat) [deg].
std::pair<double, double> equatorialOfEcliptic(double lonDeg, double latDeg) {
    const double lon = deg2rad(lonDeg);
    const double lat = deg2rad(latDeg);
    // Standard ecliptic-to-equatorial rotation by the obliquity. For example, lon 90, lat 0 gives
    // dec = kObliquity and ra = atan2(cos(kObliquity), 0) = pi / 2.
    const double dec = std::asin(std::sin(lat) * std::cos(kObliquity) +
                                 std::cos(lat) * std::sin(kObliquity) * std::sin(lon));
    double ra = std::atan2(
        std::sin(lon) * std::cos(kObliquity) - std::tan(lat) * std::sin(kObliquity), std::cos(lon));
    // atan2 returns angles in [-pi, pi]; adding one turn puts the negative ones into [0, 2 pi).
    if (ra < 0.) {
        ra += 2. * Constants::PI;
    }
    return {ra, dec};
}

// A sky on a catalogue file written by the test, in the working directory; the file is removed
// in TearDown.
class SkyBehaviour : public testing::Test {
protected:
    void TearDown() override {
        // Tests that never call configurationWithCatalog leave the name empty, and nothing is
        // removed.
        if (!catalogFile.empty()) {
            std::remove(catalogFile.c_str());
        }
    }

    // Writes the catalogue under a name unique to the running test and configures it.
    ConfigurationParameters& configurationWithCatalog(const std::string& contents) {
        catalogFile =
            (std::filesystem::current_path() / (testScratchName("skyTest_") + "_catalog.txt"))
                .string();
        // The temporary stream is flushed and closed at the end of this statement, so the Sky
        // built afterwards reads the complete contents.
        std::ofstream(catalogFile) << contents;
        // The reference returned is to the fixture's own member, so a Sky built from it lives
        // within the fixture.
        configuration.setParameter("ObservingParameters/StarCatalogFile", catalogFile);
        return configuration;
    }

    std::string catalogFile;
    ConfigurationParameters configuration;
};

// Runs a statement that must end the process; the child also logs to stderr so that the death
// test can match the ERROR message.
#define EXPECT_FATAL(statement, message)                   \
    EXPECT_EXIT(                                           \
        {                                                  \
            Log.addOutputStream(std::cerr, Logger::ERROR); \
            statement;                                     \
        },                                                 \
        testing::ExitedWithCode(1), message)

// Fields are separated by a tab or by several spaces, and the stars get identifiers 0, 1 and 2 in
// line order.
const char* const kThreeStars =
    "10 -20 5.5\n"
    "180.5\t45.25  7\n"
    "359 -89.5 12.25";  // the last line needs no line feed

TEST_F(SkyBehaviour, readsOneStarPerLineWithLineNumbersAsIdentifiers) {
    // The mark is taken before the Sky is built, so only what the constructor logs is searched.
    const std::size_t mark = capturedLog().str().size();
    Sky sky(configurationWithCatalog(kThreeStars));

    struct Expected {
        double raDeg, decDeg, vmag;
    };
    const Expected expected[] = {{10., -20., 5.5}, {180.5, 45.25, 7.}, {359., -89.5, 12.25}};
    for (int id = 0; id < 3; ++id) {
        SCOPED_TRACE("star " + std::to_string(id));
        // With scale 1.0 the angles must equal deg2rad of the file's values exactly.
        const auto radians = sky.getCoordinatesOfStarWithID(id, 1.0);
        EXPECT_EQ(radians.first, deg2rad(expected[id].raDeg));
        EXPECT_EQ(radians.second, deg2rad(expected[id].decDeg));
        const auto degrees = sky.getCoordinatesOfStarWithID(id, kDegreesPerRadian);
        // Near equality only, since the degrees pass through a conversion and a multiplication.
        EXPECT_DOUBLE_EQ(degrees.first, expected[id].raDeg);
        EXPECT_DOUBLE_EQ(degrees.second, expected[id].decDeg);
        EXPECT_EQ(sky.getVmagnitudeOfStarWithID(id), expected[id].vmag);
    }
    EXPECT_NE(loggedSince(mark).find("INFO    Sky: found 3 stars in file " + catalogFile + "\n"),
              std::string::npos);

    // A radius of 180 deg around any point covers the whole sphere, so every star must come back,
    // in identifier order.
    const StarCatalog all = sky.getStarsWithinRadiusFrom(0., 0., 180., kDegreesPerRadian);
    ASSERT_EQ(all.size(), 3u);
    for (unsigned k = 0; k < 3; ++k) {
        EXPECT_EQ(all[k].id, k);
    }
    // Star 1 at (180.5, 45.25) is about 0.43 deg from (180, 45): sqrt((0.5 * cos 45)^2 + 0.25^2).
    // Stars 0 and 2 are far outside the 1 deg radius.
    const StarCatalog near = sky.getStarsWithinRadiusFrom(180., 45., 1., kDegreesPerRadian);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0].id, 1u);
    EXPECT_EQ(near[0].vmag, 7.);
}

TEST_F(SkyBehaviour, ignoresWhatFollowsTheFirstThreeNumbersOfALine) {
    // The second line, "1 2 3", is star 1 with magnitude 3.
    Sky sky(configurationWithCatalog("10 -20 5.5 99 bright 3\n1 2 3\n"));
    EXPECT_DOUBLE_EQ(sky.getCoordinatesOfStarWithID(0, kDegreesPerRadian).first, 10.);
    EXPECT_DOUBLE_EQ(sky.getCoordinatesOfStarWithID(0, kDegreesPerRadian).second, -20.);
    EXPECT_EQ(sky.getVmagnitudeOfStarWithID(0), 5.5);
    // The trailing line feed does not make a further star.
    EXPECT_EQ(sky.getVmagnitudeOfStarWithID(1), 3.);
    // Only two lines hold stars, so identifier 2 is out of range.
    EXPECT_THROW(sky.getVmagnitudeOfStarWithID(2), IllegalArgumentException);
}

TEST_F(SkyBehaviour, lineWithFewerThanThreeNumbersIsFatal) {
    struct Case {
        const char* name;
        const char* contents;
        const char* message;
    };
    // The messages are regular expressions, hence the escaped parentheses. The star number is the
    // line number minus 1, so a comment line or an empty line counts as a star with too few
    // fields. A single trailing line feed is fine, while a second one makes an empty line.
    const Case cases[] = {
        {"short line", "10 20 5\n1 2\n3 4 5\n", "line 2 \\(star 1\\) of star catalog file .*fewer"},
        {"empty line", "10 20 5\n\n3 4 5\n", "line 2 \\(star 1\\) of star catalog file .*fewer"},
        {"comment", "# ra dec vmag\n10 20 5\n", "line 1 \\(star 0\\) of star catalog file .*fewer"},
        {"trailing blank line", "10 20 5\n\n", "line 2 \\(star 1\\) of star catalog file .*fewer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationParameters& config = configurationWithCatalog(c.contents);
        // EXPECT_EXIT runs the construction in a child process, so the Sky never exists in the
        // test itself.
        EXPECT_FATAL(Sky sky(config), c.message);
    }
}

TEST_F(SkyBehaviour, missingCatalogFileIsFatal) {
    configuration.setParameter("ObservingParameters/StarCatalogFile",
                               "/nonexistent/skyTest_noSuchCatalog.txt");
    EXPECT_FATAL(Sky sky(configuration),
                 "Sky: Cannot open star catalog file /nonexistent/skyTest_noSuchCatalog.txt");
}

TEST_F(SkyBehaviour, missingCatalogKeyRaisesIllegalArgument) {
    // Without the catalogue key, construction throws instead of ending the process as the
    // unreadable file does.
    EXPECT_THROW(Sky sky(configuration), IllegalArgumentException);
}

TEST_F(SkyBehaviour, unknownStarIdentifierRaisesIllegalArgument) {
    Sky sky(configurationWithCatalog(kThreeStars));
    // -1 and 3 lie just outside the valid identifiers 0 to 2.
    for (int id : {-1, 3}) {
        SCOPED_TRACE("id " + std::to_string(id));
        const std::string range = " is not in {0,.., 2}";
        const std::size_t mark = capturedLog().str().size();
        try {
            sky.getVmagnitudeOfStarWithID(id);
            ADD_FAILURE() << "no exception";
        } catch (const IllegalArgumentException& e) {
            const std::string message =
                "Sky: getVmagnitudeOfStarWithID(): id " + std::to_string(id) + range;
            EXPECT_EQ(std::string(e.what()), message);
            // Logged by the look-up and again by the exception.
            const std::string log = loggedSince(mark);
            const std::size_t first = log.find("ERROR   " + message);
            ASSERT_NE(first, std::string::npos);
            // Searches again from just past the first match, to prove the message was logged
            // twice.
            EXPECT_NE(log.find("ERROR   " + message, first + 1), std::string::npos);
        }
        try {
            sky.getCoordinatesOfStarWithID(id, 1.0);
            ADD_FAILURE() << "no exception";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Sky: getStarCoordinatesOfStarWithID(): id " + std::to_string(id) + range);
        }
    }
}

TEST_F(SkyBehaviour, emptyCatalogHasNoValidIdentifier) {
    // With no stars the range's upper end is the star count minus 1, which is -1.
    Sky sky(configurationWithCatalog(""));
    try {
        sky.getVmagnitudeOfStarWithID(0);
        ADD_FAILURE() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Sky: getVmagnitudeOfStarWithID(): id 0 is not in {0,.., -1}");
    }
    // Even a radius that covers the whole sphere finds nothing.
    EXPECT_EQ(sky.getStarsWithinRadiusFrom(0., 0., 180., kDegreesPerRadian).size(), 0u);
}

TEST_F(SkyBehaviour, locateFindsTheIntervalHoldingTheValue) {
    Sky sky(configurationWithCatalog(kThreeStars));
    // locate must give i with table[i] <= x < table[i + 1], put the last value 16 into the last
    // interval 3, and give -1 below, above or for NaN. For example, 7.9 lies in [4, 8), which is
    // index 2.
    const double table[] = {1., 2., 4., 8., 16.};
    const struct {
        double x;
        int index;
    } cases[] = {{0.5, -1}, {1., 0},  {1.5, 0}, {2., 1},    {7.9, 2},
                 {8., 3},   {15., 3}, {16., 3}, {16.5, -1}, {std::nan(""), -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("x = " + std::to_string(c.x));
        // 99 is not a valid result, so a case passes only if locate writes the index.
        int index = 99;
        sky.locate(c.x, table, 5, index);
        EXPECT_EQ(index, c.index);
    }
}

TEST_F(SkyBehaviour, solarSpectrumInterpolatesTheTable) {
    Sky sky(configurationWithCatalog(kThreeStars));
    const struct {
        double wavelength;  // [m]
        // Expected values are per metre of wavelength, while the table's wavelengths are in nm.
        double flux;        // [W m^-2 m^-1]
    } cases[] = {
        {5e-7, 1.9155e9},     // halfway between 499.5 nm and 500.5 nm
        {1.995e-7, 5e6},      // first row
        {4.505e-7, 2.146e9},  // the largest value
        {3.305e-7, 1.006e9},  // just past the step at 330.4 nm
        {1.0075e-5, 0.},      // last row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("wavelength " + std::to_string(c.wavelength));
        EXPECT_NEAR(sky.solarRadiantFlux(c.wavelength), c.flux,
                    kRelativeTolerance * c.flux + kAbsoluteFluxFloor);
    }
    // 1.99e-7 m lies just below the first row at 199.5 nm, and 1.01e-5 m just above the last at
    // 10075 nm; both end the process.
    EXPECT_FATAL(sky.solarRadiantFlux(1.99e-7),
                 "Sky::solarRadiantFlux\\(\\)\\): no data for the given wavelength");
    EXPECT_FATAL(sky.solarRadiantFlux(1.01e-5), "no data for the given wavelength");
}

// The integral of the piecewise-linear table from a to b [nm], in W m^-2.
double tableIntegral(double a, double b) {
    double sum = 0.;
    const double* w = skydata::sunwavel;
    const double* f = skydata::sunflux;
    // Value at x of the straight line from point i to point i + 1.
    auto at = [&](int i, double x) {
        return f[i] + (f[i + 1] - f[i]) / (w[i + 1] - w[i]) * (x - w[i]);
    };
    for (int i = 0; i + 1 < skydata::numberOfSunWavelengths; ++i) {
        // Each table interval is clipped to [a, b], and only a non-empty overlap adds its
        // trapezoid.
        const double lo = std::fmax(a, w[i]);
        const double hi = std::fmin(b, w[i + 1]);
        if (hi > lo) {
            sum += 0.5 * (at(i, lo) + at(i, hi)) * (hi - lo);
        }
    }
    return sum;
}

TEST_F(SkyBehaviour, solarBandIntegralFollowsTheTable) {
    Sky sky(configurationWithCatalog(kThreeStars));
    constexpr double kIntegralTolerance = 1e-4;  // relative; the rule stops at 1e-5 change
    const double band = sky.solarRadiantFlux(5e-7, 6e-7);
    EXPECT_NEAR(band, 185.10, kTabulatedFluxTolerance);
    EXPECT_NEAR(band, tableIntegral(500., 600.), kIntegralTolerance * band);
    // The rule stops at step 11, the trapezoid sum over 1024 equal steps (not 512).
    auto trapezoids = [&sky](int steps) {
        const double h = 1e-7 / steps;
        double sum = 0.5 * (sky.solarRadiantFlux(5e-7) + sky.solarRadiantFlux(6e-7));
        for (int k = 1; k < steps; ++k) {
            sum += sky.solarRadiantFlux(5e-7 + k * h);
        }
        return sum * h;
    };
    EXPECT_NEAR(band, trapezoids(1024), kSameRuleTolerance * band);
    EXPECT_GT(std::fabs(band - trapezoids(512)), 1e-10 * band);
    // Swapped limits give the same value exactly, and equal limits give 0.
    EXPECT_EQ(sky.solarRadiantFlux(6e-7, 5e-7), band);
    EXPECT_EQ(sky.solarRadiantFlux(5.5e-7, 5.5e-7), 0.);

    const struct {
        double lambda1, lambda2;  // [m]
    } bands[] = {{1.995e-7, 3e-7}, {3.1e-7, 3.5e-7}, {9e-7, 1.1e-6}, {4e-6, 1.0075e-5}};
    for (const auto& b : bands) {
        SCOPED_TRACE(std::to_string(b.lambda1) + " to " + std::to_string(b.lambda2));
        // tableIntegral takes nm, hence the factor 1e9.
        const double expected = tableIntegral(b.lambda1 * 1e9, b.lambda2 * 1e9);
        EXPECT_NEAR(sky.solarRadiantFlux(b.lambda1, b.lambda2), expected,
                    kIntegralTolerance * expected);
    }
    const char* outside =
        "Sky::solarRadiantFlux\\(\\): wavelength must be in \\[199.5e-9, 10075.0e-9\\]";
    EXPECT_FATAL(sky.solarRadiantFlux(1.99e-7, 5e-7), outside);
    EXPECT_FATAL(sky.solarRadiantFlux(5e-7, 1.01e-5), outside);
}

TEST_F(SkyBehaviour, solarPassbandWeighsTheSpectrumWithTheThroughput) {
    Sky sky(configurationWithCatalog(kThreeStars));
    std::vector<double> wavelengths;
    std::vector<double> full;
    std::vector<double> half;
    // 101 samples, 1 nm apart, from 500 to 600 nm.
    for (int k = 0; k <= 100; ++k) {
        wavelengths.push_back((500. + k) * 1e-9);
        full.push_back(1.);
        half.push_back(0.5);
    }
    const double band = sky.solarRadiantFlux(5e-7, 6e-7);
    const double passband = sky.solarRadiantFlux(wavelengths, full);
    // With throughput 1 the passband must match the band integral over the same range, within the
    // difference between a spline and straight lines.
    EXPECT_NEAR(passband, band, kSplineVsLinesTolerance * band);
    // The result is linear in the throughput, so halving it halves the flux.
    EXPECT_NEAR(sky.solarRadiantFlux(wavelengths, half), 0.5 * passband,
                kRelativeTolerance * passband);

    // A single wavelength, or throughputs one shorter than the wavelengths, throws instead of
    // ending the process.
    std::vector<double> one = {5e-7};
    EXPECT_THROW(sky.solarRadiantFlux(one, full), IllegalArgumentException);
    std::vector<double> shortThroughputs(full.begin(), full.end() - 1);
    EXPECT_THROW(sky.solarRadiantFlux(wavelengths, shortThroughputs), IllegalArgumentException);

    std::vector<double> tooShort = {1.9e-7, 5e-7};
    std::vector<double> tooLong = {5e-7, 1.1e-5};
    const char* message =
        "Sky::solarRadiantFlux\\(\\): Passband wavelengths not in \\[199.5, 10075\\] nm.";
    // A wavelength outside the table, at either end, ends the process.
    EXPECT_FATAL(sky.solarRadiantFlux(tooShort, full), message);
    EXPECT_FATAL(sky.solarRadiantFlux(tooLong, full), message);
}

TEST_F(SkyBehaviour, zodiacalLightScalesTheTableWithTheSolarSpectrum) {
    Sky sky(configurationWithCatalog(kThreeStars));
    const double lambda1 = 5e-7;
    const double lambda2 = 6e-7;
    // Band integral of the solar flux divided by its value at 500 nm. The expected zodiacal flux
    // below is 0.01 times the table value times this ratio.
    const double solarRatio = sky.solarRadiantFlux(lambda1, lambda2) / sky.solarRadiantFlux(5e-7);

    const struct {
        const char* name;
        double lonDeg, latDeg;
        double table;  // expected table value [1e-8 W m^-2 sr^-1 um^-1]
    } cases[] = {
        {"grid point", 60., 30., 183.},
        {"cell interior", 48., 33., 0.64 * 250. + 0.16 * 166. + 0.16 * 183. + 0.04 * 134.},
        {"southern latitude", 48., -33., 0.64 * 250. + 0.16 * 166. + 0.16 * 183. + 0.04 * 134.},
        {"longitude 200 folds to 160", 200., 30., 116. / 3. + 2. * 131. / 3.},
        {"latitude 60", 120., 60., 77.},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // zodiacalFlux takes equatorial angles, so each ecliptic point is converted first.
        const auto equatorial = equatorialOfEcliptic(c.lonDeg, c.latDeg);
        const double flux = sky.zodiacalFlux(equatorial.first, equatorial.second, lambda1, lambda2);
        EXPECT_NEAR(flux, 0.01 * c.table * solarRatio, kZodiacalTableTolerance * flux);
    }
    // Folding: longitude 200 deg reads the table exactly as 160 deg does.
    const auto at200 = equatorialOfEcliptic(200., 12.);
    const auto at160 = equatorialOfEcliptic(160., 12.);
    EXPECT_NEAR(sky.zodiacalFlux(at200.first, at200.second, lambda1, lambda2),
                sky.zodiacalFlux(at160.first, at160.second, lambda1, lambda2),
                1e-6 * sky.zodiacalFlux(at160.first, at160.second, lambda1, lambda2));

    std::vector<double> wavelengths = {5e-7, 5.5e-7, 6e-7};
    std::vector<double> throughputs = {1., 1., 1.};
    const auto grid = equatorialOfEcliptic(60., 30.);
    // 1.83 is 0.01 times the table value 183 at (60, 30) deg. The passband form scales it with the
    // solar passband integral over the flux at 500 nm.
    EXPECT_NEAR(sky.zodiacalFlux(grid.first, grid.second, wavelengths, throughputs),
                1.83 * sky.solarRadiantFlux(wavelengths, throughputs) / sky.solarRadiantFlux(5e-7),
                1e-3 * 1.83 * solarRatio);
}

TEST_F(SkyBehaviour, zodiacalLightWithoutDataWarnsAndIsZero) {
    Sky sky(configurationWithCatalog(kThreeStars));
    std::vector<double> wavelengths = {5e-7, 6e-7};
    std::vector<double> throughputs = {1., 1.};
    const struct {
        const char* name;
        double lonDeg, latDeg;
    } cases[] = {
        {"latitude beyond 75 deg", 90., 80.},
        {"cell with a -1 corner", 0., 0.},
        {"close to the Sun", 5., 3.},
        {"one -1 corner at (10, 5)", 12., 7.},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto equatorial = equatorialOfEcliptic(c.lonDeg, c.latDeg);
        const std::string warning = "WARNING Sky::zodiacalFlux(): No data for (alpha, delta) = (";
        std::size_t mark = capturedLog().str().size();
        // Every case must give exactly 0 and log the warning, for the band form as well as the
        // passband form.
        EXPECT_EQ(sky.zodiacalFlux(equatorial.first, equatorial.second, 5e-7, 6e-7), 0.);
        EXPECT_NE(loggedSince(mark).find(warning), std::string::npos);
        mark = capturedLog().str().size();
        EXPECT_EQ(sky.zodiacalFlux(equatorial.first, equatorial.second, wavelengths, throughputs),
                  0.);
        EXPECT_NE(loggedSince(mark).find(warning), std::string::npos);
    }
    const std::size_t mark = capturedLog().str().size();
    // The angles are printed with six decimals, in radians as passed.
    sky.zodiacalFlux(0., 0., 5e-7, 6e-7);
    EXPECT_NE(loggedSince(mark).find(
                  "Sky::zodiacalFlux(): No data for (alpha, delta) = (0.000000, 0.000000)\n"),
              std::string::npos);
}

// The band values of the background tables at a grid point (raDeg, decDeg).
std::pair<double, double> backgroundAtGridPoint(int raIndex, int decIndex) {
    // Same row-by-row layout as in the tables' own test; each band gets its own factor on the
    // table value.
    const int cell = raIndex * skydata::numberOfSkyDec + decIndex;
    return {1.2084e-9 * skydata::skyblue[cell], 1.0757e-9 * skydata::skyred[cell]};
}

TEST_F(SkyBehaviour, backgroundIsTheIntegralOfTheLineThroughBlueAndRed) {
    Sky sky(configurationWithCatalog(kThreeStars));
    constexpr double kWidth = 1e-9;  // [m]
    const struct {
        const char* name;
        double raDeg, decDeg;
        int raIndex, decIndex;
    } cases[] = {{"0, 0", 0., 0., 0, 12},
                 {"360 uses the cell 350 to 360", 360., 0., 36, 12},
                 {"270, -30", 270., -30., 27, 5},
                 {"180, 80", 180., 80., 18, 24},
                 {"160, -60", 160., -60., 16, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bands = backgroundAtGridPoint(c.raIndex, c.decIndex);
        const double ra = deg2rad(c.raDeg);
        const double dec = deg2rad(c.decDeg);
        // A band centred on 445 nm gives the blue value, one on 640 nm the red value.
        const double blue = sky.stellarBackgroundFlux(ra, dec, 444.5e-9, 445.5e-9);
        const double red = sky.stellarBackgroundFlux(ra, dec, 639.5e-9, 640.5e-9);
        EXPECT_NEAR(blue, 1e7 * bands.first * kWidth, kFloatSumTolerance * blue);
        EXPECT_NEAR(red, 1e7 * bands.second * kWidth, kFloatSumTolerance * red);
    }
    // Halfway between two grid rows the flux is the mean of theirs.
    const double dec = deg2rad(12.);
    const double mid = sky.stellarBackgroundFlux(deg2rad(355.), dec, 5e-7, 6e-7);
    const double lower = sky.stellarBackgroundFlux(deg2rad(350.), dec, 5e-7, 6e-7);
    const double upper = sky.stellarBackgroundFlux(deg2rad(360.), dec, 5e-7, 6e-7);
    // The flux is linear in right ascension between rows.
    EXPECT_NEAR(mid, 0.5 * (lower + upper), kRelativeTolerance * mid);
}

TEST_F(SkyBehaviour, backgroundWithoutDataWarnsAndIsZero) {
    Sky sky(configurationWithCatalog(kThreeStars));
    std::vector<double> wavelengths = {5e-7, 6e-7};
    std::vector<double> throughputs = {1., 1.};
    const struct {
        const char* name;
        double raDeg, decDeg;
        const char* angles;
    } cases[] = {
        {"declination 85", 10., 85., "(10.000000, 85.000000) deg"},
        {"declination -81", 10., -81., "(10.000000, -81.000000) deg"},
        {"corner (120, 12) holds -1", 115., 10., "(115.000000, 10.000000) deg"},
        {"inside the gap", 135., 0., "(135.000000, 0.000000) deg"},
        {"right ascension beyond 360", 361., 0., "(361.000000, 0.000000) deg"},
        {"negative right ascension", -5., 0., "(-5.000000, 0.000000) deg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string warning =
            std::string("WARNING Sky::stellarBgFlux(): No data for (alpha, delta) = ") + c.angles;
        const double ra = deg2rad(c.raDeg);
        const double dec = deg2rad(c.decDeg);
        std::size_t mark = capturedLog().str().size();
        EXPECT_EQ(sky.stellarBackgroundFlux(ra, dec, 5e-7, 6e-7), 0.);
        // The warning prints the angles in degrees with six decimals, for both forms.
        EXPECT_NE(loggedSince(mark).find(warning + "\n"), std::string::npos);
        mark = capturedLog().str().size();
        EXPECT_EQ(sky.stellarBackgroundFlux(ra, dec, wavelengths, throughputs), 0.);
        EXPECT_NE(loggedSince(mark).find(warning + "\n"), std::string::npos);
    }
}

TEST_F(SkyBehaviour, backgroundPassband) {
    Sky sky(configurationWithCatalog(kThreeStars));
    const std::string badLine =
        "Sky::stellarBgFlux(): Bad behaviour of monochromatic background flux";
    const double ra = 0.;
    const double dec = 0.;  // red 50 above blue 36: a rising line
    std::vector<double> visible;
    std::vector<double> ones;
    // 21 samples, 5 nm apart, from 500 to 600 nm.
    for (int k = 0; k <= 20; ++k) {
        visible.push_back((500. + 5. * k) * 1e-9);
        ones.push_back(1.);
    }
    std::size_t mark = capturedLog().str().size();
    const double band = sky.stellarBackgroundFlux(ra, dec, 5e-7, 6e-7);
    // A rising line must not log the bad-behaviour warning.
    EXPECT_NEAR(sky.stellarBackgroundFlux(ra, dec, visible, ones), band, kFloatSumTolerance * band);
    EXPECT_EQ(loggedSince(mark).find(badLine), std::string::npos);

    // Beyond 690 nm the line is held at its value there.
    std::vector<double> infrared = {7e-7, 7.5e-7, 8e-7};
    std::vector<double> threeOnes = {1., 1., 1.};
    // Monochromatic flux at 690 nm per metre: a 1 nm band divided by its width. Held flat from 700
    // to 800 nm, it integrates to at690 * 1e-7.
    const double at690 = sky.stellarBackgroundFlux(ra, dec, 689.5e-9, 690.5e-9) / 1e-9;
    EXPECT_NEAR(sky.stellarBackgroundFlux(ra, dec, infrared, threeOnes), at690 * 1e-7,
                1e-6 * at690 * 1e-7);

    // Below the root of the line (about 236 nm at (270, -30) deg) the flux is 0, not negative.
    std::vector<double> ultraviolet = {2e-7, 2.1e-7, 2.2e-7, 2.3e-7};
    std::vector<double> fourOnes = {1., 1., 1., 1.};
    // The result must be exactly 0, since the negative part of the line is cut off.
    EXPECT_EQ(sky.stellarBackgroundFlux(deg2rad(270.), deg2rad(-30.), ultraviolet, fourOnes), 0.);

    // At (0, -30) deg the blue band is brighter than the red one: the line falls, and its root
    // lies far beyond 690 nm. It warns and keeps the same rule: 0 up to 690 nm, where the line is
    // still positive, and the value at 690 nm beyond.
    const double fallingRa = 0.;
    const double fallingDec = deg2rad(-30.);
    const double fallingBand = sky.stellarBackgroundFlux(fallingRa, fallingDec, 5e-7, 6e-7);
    EXPECT_GT(fallingBand, 0.);
    mark = capturedLog().str().size();
    // For a falling line the visible passband gives exactly 0 and the warning for lambda <= 690
    // nm.
    EXPECT_EQ(sky.stellarBackgroundFlux(fallingRa, fallingDec, visible, ones), 0.);
    EXPECT_NE(loggedSince(mark).find("WARNING " + badLine + " for lambda <= 690 nm.\n"),
              std::string::npos);
    const double fallingAt690 =
        sky.stellarBackgroundFlux(fallingRa, fallingDec, 689.5e-9, 690.5e-9) / 1e-9;
    EXPECT_GT(fallingAt690, 0.);
    EXPECT_NEAR(sky.stellarBackgroundFlux(fallingRa, fallingDec, infrared, threeOnes),
                fallingAt690 * 1e-7, 1e-6 * fallingAt690 * 1e-7);

    std::vector<double> one = {5e-7};
    // Too few wavelengths, or throughputs of the wrong length, throw for both the background and
    // the zodiacal passband forms.
    EXPECT_THROW(sky.stellarBackgroundFlux(ra, dec, one, ones), IllegalArgumentException);
    std::vector<double> shortThroughputs = {1.};
    EXPECT_THROW(sky.stellarBackgroundFlux(ra, dec, infrared, shortThroughputs),
                 IllegalArgumentException);
    EXPECT_THROW(sky.zodiacalFlux(ra, dec, infrared, shortThroughputs), IllegalArgumentException);
}

}  // namespace sky_test
