// The tabulated PSF grid and the layout of the PSF library file, shared by the reader
// (PointSpreadFunction) and the generator (tools/MakePsfLibrary.cpp) so that the two cannot drift
// apart. The library holds one map per field angle of `radius`, as the single-precision dataset
// "az0" with a double attribute "orientation" [deg], in the subgroup fieldAngleGroupName(angle)
// of its group "T6000".
#ifndef PSF_DATA_H
#define PSF_DATA_H

#include "Units.h"

#include <armadillo>

#include <cstdio>
#include <string>

namespace psfdata {

// Degrees from the optical axis, ascending. Internal linkage: every unit that includes this header
// builds its own identical copy during static initialisation, so none depends on another unit's
// being built first.
static const arma::Col<double> radius = {0.0,     1.4141,  2.8273,  4.2388,  5.6477,
                                         7.0532,  8.4545,  9.8508,  11.2413, 12.6253,
                                         14.0019, 15.3707, 16.7308, 18.0817, 18.8876};

inline const std::string libraryTopGroup = "T6000";
inline const std::string libraryMapDataset = "az0";
inline const std::string libraryOrientationAttribute = "orientation";  // [deg]

// The subgroup of a field angle [deg]: "ar" + the angle in whole thousandths of a degree
// (truncated), zero-padded to five digits ("ar01414" for 1.4141).
inline std::string fieldAngleGroupName(double fieldAngleDegrees) {
    char name[32];
    std::snprintf(name, sizeof(name), "ar%05d",
                  static_cast<int>(Constants::MILLIDEGREES_PER_DEGREE * fieldAngleDegrees));
    return name;
}

}  // namespace psfdata

#endif
