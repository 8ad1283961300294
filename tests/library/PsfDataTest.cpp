// The PSF library layout shared by the reader and the generator: the subgroup names of the field
// angles, and the generated library holding a map under the name of every tabulated angle.
#include "HDF5File.h"
#include "PsfData.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace psf_data_test {

const std::string kLibraryFile = "../testData/psfLibrary.hdf5";

TEST(PsfData, FieldAngleGroupNamesCountWholeThousandthsOfADegree) {
    const struct {
        double degrees;
        std::string name;
    } cases[] = {
        {0.0, "ar00000"},     {1.4141, "ar01414"},
        {18.8876, "ar18887"}, {0.0009, "ar00000"},  // truncated, not rounded
        {9.9999, "ar09999"},  {14.0019, "ar14001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.degrees));
        EXPECT_EQ(c.name, psfdata::fieldAngleGroupName(c.degrees));
    }
}

TEST(PsfData, EveryTabulatedAngleHasItsOwnMapInTheGeneratedLibrary) {
    HDF5File library(kLibraryFile, true);
    ASSERT_TRUE(library.hasGroup(psfdata::libraryTopGroup));
    std::set<std::string> names;
    for (arma::uword k = 0; k < psfdata::radius.n_elem; ++k) {
        const std::string name = psfdata::fieldAngleGroupName(psfdata::radius(k));
        SCOPED_TRACE(name);
        names.insert(name);
        const std::string group = psfdata::libraryTopGroup + "/" + name;
        ASSERT_TRUE(library.hasGroup(group));
        EXPECT_TRUE(library.hasDataset(group, psfdata::libraryMapDataset));
        // The generator's orientation: 5 degrees times the index.
        EXPECT_EQ(5.0 * k,
                  library.readDoubleDatasetAttribute(group, psfdata::libraryMapDataset,
                                                     psfdata::libraryOrientationAttribute));
    }
    EXPECT_EQ(psfdata::radius.n_elem, names.size());
}

}  // namespace psf_data_test
