/*
 * While an AllocationCount is alive, counts the bytes and calls that pass through the
 * linker-wrapped fftwf_malloc and posix_memalign; the wrappers always forward to the real
 * functions.
 */
#include "AllocationCount.h"

#include <atomic>
#include <cstdlib>

extern "C" {
void* __real_fftwf_malloc(std::size_t bytes);
int __real_posix_memalign(void** memory, std::size_t alignment, std::size_t bytes);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> countedBytes{0};
std::atomic<std::size_t> countedRequests{0};

void count(std::size_t bytes) {
    // Relaxed order suffices for the flag, since the totals are atomic themselves.
    if (counting.load(std::memory_order_relaxed)) {
        countedBytes += bytes;
        ++countedRequests;
    }
}

}  // namespace

extern "C" {

void* __wrap_fftwf_malloc(std::size_t bytes) {
    count(bytes);
    return __real_fftwf_malloc(bytes);
}

int __wrap_posix_memalign(void** memory, std::size_t alignment, std::size_t bytes) {
    count(bytes);
    return __real_posix_memalign(memory, alignment, bytes);
}

}  // extern "C"

AllocationCount::AllocationCount() {
    // The totals are zeroed before counting is switched on, so a new count never starts from an
    // earlier count's bytes.
    countedBytes = 0;
    countedRequests = 0;
    counting = true;
}

AllocationCount::~AllocationCount() { counting = false; }

double AllocationCount::bytes() const { return static_cast<double>(countedBytes.load()); }

std::size_t AllocationCount::requests() const { return countedRequests.load(); }
