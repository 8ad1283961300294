// Field angles of the tabulated PSF grid. The PSF library holds one map per angle, in the subgroup
// "ar" + trunc(1000 * angle) (zero-padded to five digits) of its group "T6000".
#ifndef PSF_DATA_H
#define PSF_DATA_H

#include <armadillo>

namespace psfdata {

// Degrees from the optical axis, ascending. Internal linkage on purpose: every unit that includes
// this header builds its own identical copy during static initialisation.
static const arma::Col<double> radius = {0.0,     1.4141,  2.8273,  4.2388,  5.6477,
                                         7.0532,  8.4545,  9.8508,  11.2413, 12.6253,
                                         14.0019, 15.3707, 16.7308, 18.0817, 18.8876};

}  // namespace psfdata

#endif
