// The tables of SkyData themselves: the properties the sky's look-ups rely on.
#include "SkyData.h"

#include <gtest/gtest.h>

namespace sky_data_test {

constexpr double kSolarConstantTolerance = 0.005;  // [W m^-2], against a value given to 2 decimals

// Each grid table must be strictly increasing. The solar table's integral must come to 1365.24 W
// m^-2. The red and blue sky tables must mark the same cells with -1, lie in fixed ranges
// elsewhere, and repeat their first right-ascension row as the last.
TEST(SkyDataTables, gridsAreIncreasingAndNoDataCellsAgree) {
    const struct {
        const char* name;
        const double* table;
        int n;
    } grids[] = {{"sunwavel", skydata::sunwavel, skydata::numberOfSunWavelengths},
                 {"zodlong", skydata::zodlong, skydata::numberOfZodLongitudes},
                 {"zodlat", skydata::zodlat, skydata::numberOfZodLatitudes},
                 {"skyRA", skydata::skyRA, skydata::numberOfSkyRA},
                 {"skydec", skydata::skydec, skydata::numberOfSkyDec}};
    for (const auto& g : grids) {
        SCOPED_TRACE(g.name);
        // The bound i + 1 < n compares each neighbouring pair once and does nothing for a table of
        // one entry; ASSERT_LT ends the whole test at the first pair that is out of order.
        for (int i = 0; i + 1 < g.n; ++i) {
            ASSERT_LT(g.table[i], g.table[i + 1]) << "at " << i;
        }
    }
    double trapezoidSum = 0.;
    for (int i = 0; i + 1 < skydata::numberOfSunWavelengths; ++i) {
        // Trapezoid over each interval of the wavelength grid, which is exact for the straight
        // lines between the table's points.
        trapezoidSum += 0.5 * (skydata::sunflux[i] + skydata::sunflux[i + 1]) *
                        (skydata::sunwavel[i + 1] - skydata::sunwavel[i]);
    }
    EXPECT_NEAR(trapezoidSum, 1365.24, kSolarConstantTolerance);

    int noData = 0;
    // The sky tables are stored row by row, one row of numberOfSkyDec entries per right-ascension
    // index, so cell = raIndex * rowLength + decIndex.
    const int rowLength = skydata::numberOfSkyDec;
    for (int cell = 0; cell < skydata::numberOfSkyRA * rowLength; ++cell) {
        // Compares two booleans, so a cell fails if -1 appears in one table and not in the other.
        EXPECT_EQ(skydata::skyred[cell] == -1., skydata::skyblue[cell] == -1.) << "cell " << cell;
        noData += (skydata::skyred[cell] == -1.);
        if (skydata::skyred[cell] != -1.) {
            EXPECT_GE(skydata::skyred[cell], 31.);
            EXPECT_LE(skydata::skyred[cell], 1393.);
            EXPECT_GE(skydata::skyblue[cell], 25.);
            EXPECT_LE(skydata::skyblue[cell], 718.);
        }
    }
    EXPECT_EQ(noData, 31);
    for (int j = 0; j < rowLength; ++j) {
        // Row 36 must repeat row 0, so a look-up at right ascension 360 deg reads the same values
        // as one at 0 deg.
        EXPECT_EQ(skydata::skyred[36 * rowLength + j], skydata::skyred[j]);
        EXPECT_EQ(skydata::skyblue[36 * rowLength + j], skydata::skyblue[j]);
    }
    // These two cells hold the upper bounds checked above, so those bounds are reached and not
    // just respected.
    EXPECT_EQ(skydata::skyred[27 * rowLength + 5], 1393.);
    EXPECT_EQ(skydata::skyblue[16 * rowLength + 2], 718.);
}

}  // namespace sky_data_test
