#ifndef FFTW_HANDLES_H
#define FFTW_HANDLES_H

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sys/mman.h>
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

// A float array for FFTW that may be large. From 2 MiB on it is aligned to 2 MiB and, where the
// system offers it, backed by transparent huge pages, so that its first touch costs one page fault
// per 2 MiB instead of one per 4 KiB (the flat-field grid of a 500 x 500 x 16 sub-field spans
// 64 MB); smaller ones are aligned for any SIMD width. Null when the memory is not available.
struct FreeHuge {
    void operator()(void* pointer) const { std::free(pointer); }
};
using HugeRealArray = std::unique_ptr<float[], FreeHuge>;

inline HugeRealArray allocateHugeReal(std::size_t count) {
    constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;
    constexpr std::size_t kSimdAlignment = 64;
    if (count > SIZE_MAX / sizeof(float)) {
        return HugeRealArray();
    }
    const std::size_t bytes = count * sizeof(float);
    const bool huge = bytes >= kHugePageBytes;
    void* memory = nullptr;
    if (posix_memalign(&memory, huge ? kHugePageBytes : kSimdAlignment, bytes) != 0) {
        return HugeRealArray();
    }
#ifdef MADV_HUGEPAGE
    if (huge) {
        // Advice only: without huge pages the array works the same.
        madvise(memory, bytes, MADV_HUGEPAGE);
    }
#endif
    return HugeRealArray(static_cast<float*>(memory));
}

}  // namespace FftwHandles

#endif
