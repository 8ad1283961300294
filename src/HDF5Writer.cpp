#include "HDF5Writer.h"

#include "Logger.h"

#include <H5Cpp.h>

#include <cstdio>
#include <exception>

HDF5Writer::HDF5Writer(HDF5File& hdf5File) : hdf5File(hdf5File) {}

void HDF5Writer::initHDF5Groups() {}

void HDF5Writer::flushOutput() {}

void HDF5Writer::flushRecorded(const std::function<void()>& write) {
    try {
        write();
    } catch (...) {
        flushState = Flush::failed;
        throw;
    }
    flushState = Flush::written;
}

void HDF5Writer::flushAtDestruction(const std::function<void()>& flush,
                                    const std::string& failure) noexcept {
    // A failure that a caller saw is not reported twice, nor tried again at the end.
    if (flushState == Flush::notYet) {
        logFailureOf(flush, failure);
    }
}

namespace {

void report(const std::string& line) {
    Log.error(line);
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void HDF5Writer::logFailureOf(const std::function<void()>& write,
                              const std::string& failure) noexcept {
    try {
        try {
            write();
        } catch (const std::exception& exception) {
            report(failure + ": " + exception.what());
        } catch (const H5::Exception& exception) {
            report(failure + ": " + exception.getDetailMsg());
        } catch (...) {
            report(failure + ".");
        }
    } catch (...) {
        // Composing the message itself failed (out of memory): nothing more can be reported.
    }
}
