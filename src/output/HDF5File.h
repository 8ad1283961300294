// One HDF5 file opened through HDF5's C++ interface; owns the library's file object. Creates and
// probes groups, writes one-dimensional arrays and single-precision matrices as new datasets and
// scalar attributes on groups, and reads them back. Nothing is ever overwritten: writing a
// dataset or attribute that exists is an error. Matrices are stored as rank-2 datasets of
// dimensions (rows, columns) in row-major order. Held by value by its owner and handed to the
// writers by reference; never copied.
//
// Every change (a new file, group, dataset or attribute) is written out when it returns, or with
// the other changes of its Batch, through the ordered file driver of HDF5Durability: a process
// stopped at any moment leaves a readable file that holds every change written out before, and
// SIGINT, SIGTERM, SIGHUP and SIGQUIT, whichever thread of the process they reach, wait until a
// change is written out (StopSignalHold). A change that fails (a full disk refuses the space it
// needs, a write fails) raises H5FileException naming the file; it and every change since the
// last write-out are dropped, and the file stays usable. The library keeps a file that several
// HDF5File objects hold open as one: a failed change is dropped by closing and opening it again
// in all of them. Where it cannot be opened again to write (a disk that keeps failing), it is
// opened to read: reads answer from the file on disk, and every change is refused with
// H5FileException and the reason of the failure, until the file is closed.
#ifndef HDF5_FILE_H
#define HDF5_FILE_H

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace H5 {
class DataType;
class H5File;
class PredType;
}  // namespace H5

namespace arma {
template <typename eT>
class Mat;
}

// The output stack's internals (src/output/internal), which users of this class never include.
namespace HDF5Durability {
struct FailureRecord;
struct WriteFailure;
}  // namespace HDF5Durability
class StopSignalHold;

class HDF5File {
public:
    // A closed file; does not touch the library's error printing.
    HDF5File();

    // Switches the library's automatic error printing off, then open(filename, readOnly).
    HDF5File(std::string filename, bool readOnly);

    HDF5File(const HDF5File&) = delete;
    HDF5File& operator=(const HDF5File&) = delete;

    ~HDF5File();

    // Creates the file if it does not exist (read/write, whatever readOnly says), otherwise opens
    // it read-only or read/write. On an open object the open file is closed first and
    // H5FileException is thrown; the object is then closed and may be opened again. A file that a
    // Batch of another object is changing is refused with H5FileException. A file that cannot be
    // made or opened raises the library's H5::FileIException, whose message names the file and
    // why where that is known (another process has it open, it is not an HDF5 file, the errno of
    // the system call); a refused open changes nothing of the file.
    void open(std::string filename, bool readOnly);

    // Closes the file; does nothing when closed. If the library fails to close it, or the close's
    // write-out fails, H5FileException names the file and why; the object is closed all the same
    // and the library is never asked to close it again (the destructor logs such a failure
    // instead). What the file held at its last write-out stays on disk.
    void close();

    // Creates the group (a missing leading '/' is added); the parent must exist and the group
    // must not. The library's exception reaches the caller otherwise.
    void createGroup(std::string groupName);

    bool hasGroup(std::string groupName);

    // Throws H5GroupException if the group is missing.
    bool hasDataset(std::string groupName, std::string datasetName);

    // New rank-1 datasets of `size` elements under groupName + "/" + datasetName.
    void writeArray(std::string groupName, std::string datasetName, int* data, int size);
    void writeArray(std::string groupName, std::string datasetName, unsigned int* data, int size);
    void writeArray(std::string groupName, std::string datasetName, float* data, int size);
    void writeArray(std::string groupName, std::string datasetName, double* data, int size);

    // New rank-2 single-precision dataset of dimensions (rows, columns), row by row.
    void writeArray(std::string groupName, std::string datasetName, arma::Mat<float>& matrix);

    // New scalar attributes on a group; a bool is stored as the int 0 or 1.
    void writeAttribute(std::string groupName, std::string attributeName, std::string value);
    // Keeps a string literal from binding to the bool overload.
    void writeAttribute(std::string groupName, std::string attributeName, const char* value);
    void writeAttribute(std::string groupName, std::string attributeName, int value);
    void writeAttribute(std::string groupName, std::string attributeName, long value);
    void writeAttribute(std::string groupName, std::string attributeName, bool value);
    void writeAttribute(std::string groupName, std::string attributeName, double value);

    // Attribute readers; the stored value is converted to the returned type. An attribute that
    // holds other than one element raises H5AttributeException with its element count.
    double readDoubleGroupAttribute(std::string groupName, std::string attributeName);
    int readIntegerGroupAttribute(std::string groupName, std::string attributeName);
    double readDoubleDatasetAttribute(std::string groupName, std::string datasetName,
                                      std::string attributeName);

    // The array readers raise H5DatasetException naming the dataset and its dimensions when it
    // does not fit in memory, and change their target only once the whole dataset is read.

    // Resizes the matrix to the rank-2 dataset's (rows, columns) and fills it.
    void readArray(std::string groupName, std::string datasetName, arma::Mat<float>& matrix);

    // What a dataset holds, found without reading its values: its dimensions (none for a scalar)
    // and whether its elements are numbers (integer or floating point), which the readers convert.
    // H5DatasetException naming the dataset and the file if it is missing.
    struct DatasetLayout {
        std::vector<unsigned long long> dimensions;
        bool numeric = false;
    };
    DatasetLayout getDatasetLayout(std::string groupName, std::string datasetName);

    // Replaces the vector's content by the rank-1 dataset.
    void readArray(std::string groupName, std::string datasetName, std::vector<double>& values);
    void readArray(std::string groupName, std::string datasetName,
                   std::vector<unsigned int>& values);

    // Makes the changes of its lifetime one change, written out once by writeOut(). A batch that
    // ends without it (an exception on the way) drops its changes: none of them reaches the disk.
    // Stop signals wait until the batch is written out or ends. A failed change inside drops every
    // change since the batch began. Batches nest: the outermost writes out. A batch ends before its
    // file. On a file open more than once in this process (another object, or a handle of the
    // library's own) a batch is refused before it starts with H5FileException: another holder
    // could write out part of it, and a failed batch could not be dropped from under it.
    class Batch {
    public:
        // `what` names the changes in a failure: "the maps of exposure 000012".
        Batch(HDF5File& file, std::string what);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // Raises H5FileException if the changes cannot be written out.
        void writeOut();

    private:
        std::unique_ptr<StopSignalHold> hold;  // made first, released last
        HDF5File& file;
        const std::string what;
        bool ended = false;
    };

private:
    // How a writer refuses a change: most overloads raise the exception of what is in the way;
    // the unsigned array and bool attribute writers log the text themselves first and raise
    // H5FileException for every refusal (the exception logs it once more).
    enum class Refusal { TypedException, LoggedFileException };

    // Raises `message` under the rule: E for TypedException.
    template <typename E>
    [[noreturn]] static void refuse(Refusal rule, const std::string& message);

    template <typename T>
    void writeRankOneDataset(const std::string& groupName, const std::string& datasetName,
                             const T* data, int size, const H5::PredType& type, Refusal rule);
    void writeScalarAttribute(const std::string& groupName, const std::string& attributeName,
                              const H5::DataType& type, const void* value, Refusal rule);

    // Makes one change with make() and, outside a batch, writes it out. An exception of the
    // library (which undoes what it refused) reaches the caller as it is, after the write-out.
    template <typename Make>
    void change(const std::string& operation, const std::string& what, Make&& make);
    // Writes out every change since the last write-out, or drops them (dropChanges).
    void writeOut(const std::string& operation, const std::string& what);
    // Drops every change since the last write-out and raises H5FileException
    // "HDF5File::<operation>(): cannot ... <what> ... HDF5 file <name>[: <why>][: <reason>]".
    [[noreturn]] void dropChanges(const std::string& operation, const std::string& what,
                                  const std::string& reason);
    // Closes the file without writing anything more, in every HDF5File that holds it, and opens
    // it again in each as it is on disk; returns what the driver saw fail.
    HDF5Durability::WriteFailure rollBack();
    // Opens the file of that name again after `failure`, to write, or, where that fails too, only
    // to read, refusing every change with the failure's reason.
    void reopenAfterFailure(const std::string& name, const HDF5Durability::WriteFailure& failure);
    // The HDF5File objects that hold this open file, this one among them.
    std::vector<HDF5File*> holdersOfFile() const;

    // Closes the library's file, once, and frees its object (kept instead when the library fails
    // to close the file); a failure to close is not raised.
    struct LibraryFileCloser {
        void operator()(H5::H5File* libraryFile) const;
    };

    bool isOpen() const { return file != nullptr; }

    std::unique_ptr<H5::H5File, LibraryFileCloser> file;  // null when no file is open
    // What the driver meets on this open, shared with it and with the other holders of the file.
    std::shared_ptr<HDF5Durability::FailureRecord> failures;
    // Why changes are refused: the reason of the failure after which the file could be opened
    // again only to read; empty while it is open to write.
    std::string readOnlySince;
    int openBatches = 0;
    int unwrittenChanges = 0;  // changes made since the last write-out
    dev_t device = 0;          // of the open file, as found when it was opened
    ino_t inode = 0;
};

#endif
