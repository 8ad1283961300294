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
    // For flushOutput(): runs `write` and remembers whether it succeeded, so that a history
    // flushed at the normal end of a run is not written again by the destructor. A failure
    // reaches the caller; a later call tries again, since a failed write leaves nothing of it in
    // the file. A call after a success writes again, and fails as the file holds the datasets.
    void flushRecorded(const std::function<void()>& write);
    // The destructors' backstop: runs `flush` for a history that no caller flushed, nor saw fail
    // to flush, and reports its failure as logFailureOf() does.
    void flushAtDestruction(const std::function<void()>& flush,
                            const std::string& failure) noexcept;
    // For destructors, which must not throw: runs `write` and reports whatever it raises, as
    // "<failure>: <reason>", or "<failure>." when there is no reason to give, at ERROR in the
    // log and on standard error: the log may be on the disk that just filled.
    static void logFailureOf(const std::function<void()>& write,
                             const std::string& failure) noexcept;

    HDF5File& hdf5File;

private:
    enum class Flush { notYet, written, failed };
    Flush flushState = Flush::notYet;
};

#endif
