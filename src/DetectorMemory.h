// What the detector's maps need of memory at their fullest moment, added up from the byte counts
// of the units that allocate them, and the refusal of a sub-field that does not fit.
#ifndef DETECTOR_MEMORY_H
#define DETECTOR_MEMORY_H

namespace DetectorMemory {

// NR x NC pixels of S x S sub-pixels, the bias and smearing rows, the PSF's side in sub-pixels.
struct SubfieldSizes {
    double rows, columns, subPixels, biasRows, smearingRows, psfSide;
};

// Refuses in configure, naming the sizes, a sub-field whose fullest moment needs more memory than
// the machine has, instead of failing with std::bad_alloc in the middle of the run: the maps kept
// for the detector's life beside the largest temporary of construction or, from the first
// exposure on, beside the convolver's grids and the largest temporary of an exposure.
void requireMemoryFor(const SubfieldSizes& size, bool convolution, bool subPixelImages,
                      bool chargeTransfer);

}  // namespace DetectorMemory

#endif
