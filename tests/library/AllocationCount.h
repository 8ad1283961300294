#pragma once

// The bytes that the code under test asks of fftwf_malloc and posix_memalign (FFTW's arrays, the
// flat field's grid, every Armadillo matrix of more than 16 elements) while a count is open. The
// behaviour suite is linked with --wrap for both functions, so that each call of the library's
// and the tests' code passes through AllocationCount.cpp; FFTW's own plans are not counted.
#include <cstddef>

class AllocationCount {
public:
    // Opens the count; one count at a time.
    AllocationCount();
    // Closes it.
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    // Bytes asked for since the count was opened, whether or not they were freed again.
    double bytes() const;
    // Requests since the count was opened.
    std::size_t requests() const;
};
