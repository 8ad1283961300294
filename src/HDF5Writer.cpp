#include "HDF5Writer.h"

#include "Logger.h"

#include <H5Cpp.h>

#include <exception>

HDF5Writer::HDF5Writer(HDF5File& hdf5File) : hdf5File(hdf5File) {}

void HDF5Writer::initHDF5Groups() {}

void HDF5Writer::flushOutput() {}

void HDF5Writer::logFailureOf(const std::function<void()>& write,
                              const std::string& failure) noexcept {
    try {
        try {
            write();
        } catch (const std::exception& exception) {
            Log.error(failure + ": " + exception.what());
        } catch (const H5::Exception& exception) {
            Log.error(failure + ": " + exception.getDetailMsg());
        } catch (...) {
            Log.error(failure + ".");
        }
    } catch (...) {
        // Composing the message itself failed (out of memory): nothing more can be reported.
    }
}
