#ifndef FFTW_HANDLES_H
#define FFTW_HANDLES_H

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

// Owning handles of FFTW's single-precision arrays (fftwf_malloc) and plans, released with
// fftwf_free and fftwf_destroy_plan whatever happens to their owner.
namespace FftwHandles {

struct Free {
    void operator()(void* pointer) const { fftwf_free(pointer); }
};
struct PlanDestroy {
    void operator()(fftwf_plan plan) const { fftwf_destroy_plan(plan); }
};

using RealArray = std::unique_ptr<float[], Free>;
using ComplexArray = std::unique_ptr<fftwf_complex[], Free>;
using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanDestroy>;

// Null when the memory is not available (also when the byte count would not fit a size_t).
inline RealArray allocateReal(std::size_t count) {
    if (count > SIZE_MAX / sizeof(float)) {
        return RealArray();
    }
    return RealArray(static_cast<float*>(fftwf_malloc(sizeof(float) * count)));
}
inline ComplexArray allocateComplex(std::size_t count) {
    if (count > SIZE_MAX / sizeof(fftwf_complex)) {
        return ComplexArray();
    }
    return ComplexArray(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * count)));
}

}  // namespace FftwHandles

#endif
