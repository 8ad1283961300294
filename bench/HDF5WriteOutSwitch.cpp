// Lets a benchmark time HDF5File's writes with and without what makes each one durable: the
// room reserved on disk before it (posix_fallocate) and the write-out after it (H5Fflush).
// Defined in the benchmark program, these two functions stand in for the libraries' own for
// every caller in it and forward to them unless write-out is switched off.
#include "HDF5WriteOutSwitch.h"

#include <hdf5.h>

#include <dlfcn.h>
#include <sys/types.h>

namespace {

bool writeOut = true;

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void setHDF5WriteOut(bool on) { writeOut = on; }

extern "C" herr_t H5Fflush(hid_t object, H5F_scope_t scope) {
    static const auto flush = next<herr_t (*)(hid_t, H5F_scope_t)>("H5Fflush");
    return writeOut ? flush(object, scope) : 0;
}

extern "C" int posix_fallocate(int descriptor, off_t offset, off_t length) {
    static const auto reserve = next<int (*)(int, off_t, off_t)>("posix_fallocate");
    return writeOut ? reserve(descriptor, offset, length) : 0;
}
