// Star catalogue: stored units, indexed reads and their out-of-range failure with its log line,
// and the cone search (inclusive radius, zero radius, empty catalogue, order and identifiers,
// independence from the source, stars that can never qualify, the celestial pole).
// Refusals: StarCatalogFileTest.cpp (path), StarCatalogRefusalTest.cpp (fields).
#include "SkyCoordinates.h"
#include "StarCatalog.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace star_catalog_test {

constexpr double kDegrees = 57.29577951308232;  // units per radian

// The last line of the behaviour suite's log file.
std::string lastLogLine() {
    // Blank lines are skipped, so this returns the last line with text; a log that is missing or
    // empty gives the empty string, since the first getline already fails.
    std::ifstream log(libraryTestsLog());
    std::string line;
    std::string last;
    while (std::getline(log, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

// The size check comes first so that the subtraction below cannot wrap around when the suffix is
// longer than the text.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Identifiers are collected in index order, so comparing two of these vectors checks both which
// stars are present and their order.
std::vector<unsigned> identifiersOf(const StarCatalog& catalog) {
    std::vector<unsigned> ids;
    for (unsigned i = 0; i < catalog.size(); ++i) {
        ids.push_back(catalog[i].id);
    }
    return ids;
}

// Stars near (180 deg, -70 deg) with identifiers that are neither dense nor sorted.
StarCatalog sampleCatalog() {
    StarCatalog catalog;
    // Each star is given in degrees with kDegrees as the scale, so it is stored in radians.
    catalog.addStar(7, 180.0, -70.0, 10.5, kDegrees);
    catalog.addStar(3, 181.0, -70.0, 11.0, kDegrees);
    catalog.addStar(42, 185.0, -70.0, 9.0, kDegrees);
    catalog.addStar(0, 180.0, -69.5, 12.25, kDegrees);
    // Star 19 sits in the other hemisphere, far outside every search made around (180, -70).
    catalog.addStar(19, 0.0, 70.0, 8.0, kDegrees);
    return catalog;
}

TEST(StarCatalogContents, StoresRadiansAndUnscaledMagnitudes) {
    StarCatalog catalog;
    EXPECT_EQ(0u, catalog.size());
    catalog.addStar(12, 120.0, -45.0, 10.5, kDegrees);
    // A scale of 1.0 stores the values unchanged, so 1.5 and 0.25 are taken as radians already.
    catalog.addStar(5, 1.5, 0.25, 7.0, 1.0);
    ASSERT_EQ(2u, catalog.size());

    const Star first = catalog[0];
    EXPECT_EQ(12u, first.id);
    // The exact comparison requires the stored value to be precisely 120.0 divided by the scale.
    EXPECT_EQ(120.0 / kDegrees, first.ra);
    EXPECT_EQ(-45.0 / kDegrees, first.dec);
    EXPECT_EQ(10.5, first.vmag);

    const Star last = catalog[1];
    EXPECT_EQ(5u, last.id);
    EXPECT_EQ(1.5, last.ra);
    EXPECT_EQ(0.25, last.dec);
    EXPECT_EQ(7.0, last.vmag);
}

TEST(StarCatalogContents, IndexPastTheEndLogsAndThrows) {
    // Index size() is the first one past the end: 0 for the empty catalogue and 5 for the sample.
    const StarCatalog catalogs[] = {StarCatalog(), sampleCatalog()};
    for (const StarCatalog& catalog : catalogs) {
        const unsigned size = static_cast<unsigned>(catalog.size());
        SCOPED_TRACE("catalogue of " + std::to_string(size) + " stars");
        try {
            catalog[size];
            ADD_FAILURE() << "no exception at index size()";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ("StarCatalog[]: index out of range", e.what());
        }
        // The logged bound is the catalogue size, for example "[0,5]" for the sample.
        const std::string line = lastLogLine();
        EXPECT_NE(std::string::npos, line.find("ERROR"));
        EXPECT_TRUE(
            endsWith(line, "StarCatalog[]: index out of range [0," + std::to_string(size) + "]"))
            << line;
        // A failed access leaves the catalogue as it was.
        EXPECT_EQ(size, catalog.size());
    }
}

TEST(StarCatalogContents, CopiesAndMovesAreIndependent) {
    StarCatalog source = sampleCatalog();
    StarCatalog copy(source);
    // Adding to the source after copying must leave the copy at five stars.
    source.addStar(99, 0.0, 0.0, 1.0, 1.0);
    EXPECT_EQ(5u, copy.size());
    EXPECT_EQ(6u, source.size());

    StarCatalog moved(std::move(copy));
    EXPECT_EQ(identifiersOf(sampleCatalog()), identifiersOf(moved));
}

TEST(StarCatalogSearch, KeepsCatalogueOrderAndIdentifiers) {
    const StarCatalog catalog = sampleCatalog();
    // 181 deg and 185 deg at -70 deg lie about 0.34 and 1.71 deg from the centre.
    const StarCatalog found = catalog.getStarsWithinRadiusFrom(180.0, -70.0, 1.0, kDegrees);
    // Star 7 lies at the centre and star 0 lies 0.5 deg north; star 42 at 1.71 deg drops out, and
    // the result keeps insertion order without it.
    EXPECT_EQ((std::vector<unsigned>{7, 3, 0}), identifiersOf(found));

    // Each found star is matched by identifier to its catalogue entry and must carry the same
    // stored values.
    for (unsigned i = 0; i < found.size(); ++i) {
        const Star star = found[i];
        for (unsigned j = 0; j < catalog.size(); ++j) {
            if (catalog[j].id == star.id) {
                EXPECT_EQ(catalog[j].ra, star.ra);
                EXPECT_EQ(catalog[j].dec, star.dec);
                EXPECT_EQ(catalog[j].vmag, star.vmag);
            }
        }
    }
    EXPECT_EQ(5u, catalog.size());
}

TEST(StarCatalogSearch, RadiusIsInclusive) {
    const StarCatalog catalog = sampleCatalog();
    const double ra = 180.0 / kDegrees;
    const double dec = -70.0 / kDegrees;
    const Star star = catalog[2];
    // The distance to star 42 comes from the same function in radians, so using it as the radius
    // puts that star exactly on the boundary.
    const double distance = angularDistanceBetween(ra, dec, {star.ra}, {star.dec}, 1.0).front();

    const StarCatalog atRadius = catalog.getStarsWithinRadiusFrom(ra, dec, distance, 1.0);
    EXPECT_EQ((std::vector<unsigned>{7, 3, 42, 0}), identifiersOf(atRadius));

    const StarCatalog justInside =
        catalog.getStarsWithinRadiusFrom(ra, dec, std::nextafter(distance, 0.0), 1.0);
    EXPECT_EQ((std::vector<unsigned>{7, 3, 0}), identifiersOf(justInside));
}

TEST(StarCatalogSearch, ZeroRadiusKeepsOnlyStarsAtTheCentre) {
    StarCatalog catalog = sampleCatalog();
    // Star 8 shares star 7's position, so with radius 0 only these two stars, both at distance 0,
    // are kept.
    catalog.addStar(8, 180.0, -70.0, 13.0, kDegrees);
    const StarCatalog found = catalog.getStarsWithinRadiusFrom(180.0, -70.0, 0.0, kDegrees);
    EXPECT_EQ((std::vector<unsigned>{7, 8}), identifiersOf(found));
}

TEST(StarCatalogSearch, EmptyCatalogueGivesEmptyResult) {
    const StarCatalog empty;
    // A radius of 180 degrees covers the whole sphere, so the only reason for an empty result is
    // the empty catalogue.
    EXPECT_EQ(0u, empty.getStarsWithinRadiusFrom(0.0, 0.0, 180.0, kDegrees).size());
}

TEST(StarCatalogSearch, StarWithoutValidCoordinatesNeverQualifies) {
    StarCatalog catalog;
    // A NaN right ascension makes the distance NaN, and that fails any comparison, even against a
    // 4-radian radius that covers the sphere.
    catalog.addStar(1, std::numeric_limits<double>::quiet_NaN(), 0.0, 5.0, 1.0);
    catalog.addStar(2, 0.0, 0.0, 5.0, 1.0);
    const StarCatalog found = catalog.getStarsWithinRadiusFrom(0.0, 0.0, 4.0, 1.0);
    EXPECT_EQ((std::vector<unsigned>{2}), identifiersOf(found));
}

// Around the pole right ascension means nothing: stars on opposite meridians are neighbours.
TEST(StarCatalogSearch, AcrossTheCelestialPole) {
    StarCatalog catalog;
    catalog.addStar(0, 0.0, 89.5, 5.0, kDegrees);
    catalog.addStar(1, 180.0, 89.5, 5.0, kDegrees);
    catalog.addStar(2, 90.0, 90.0, 5.0, kDegrees);
    catalog.addStar(3, 0.0, 88.0, 5.0, kDegrees);
    // Stars 0 and 1 lie 0.5 deg from the pole whatever their right ascension, and star 2 lies on
    // it; star 3 at 88 deg is 2 deg away.
    const StarCatalog found = catalog.getStarsWithinRadiusFrom(270.0, 90.0, 0.6, kDegrees);
    EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), identifiersOf(found));
}

}  // namespace star_catalog_test
