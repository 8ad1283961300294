// Base of the model objects that write into the shared simulation output file. Holds the file by
// reference (the file outlives every writer and is not owned); each writer creates its groups
// from its own constructor by calling initHDF5Groups().
#ifndef HDF5_WRITER_H
#define HDF5_WRITER_H

#include <functional>
#include <string>

class HDF5File;

class HDF5Writer {
public:
    explicit HDF5Writer(HDF5File& hdf5File);

    // The destructor isn't virtual: writers are never deleted through an HDF5Writer pointer.
    ~HDF5Writer() {}

    virtual void initHDF5Groups();
    virtual void flushOutput();

protected:
    // For destructors, which must not throw: runs `write` and logs at ERROR whatever it raises,
    // as "<failure>: <reason>", or "<failure>." when there is no reason to give.
    static void logFailureOf(const std::function<void()>& write,
                             const std::string& failure) noexcept;

    HDF5File& hdf5File;
};

#endif
