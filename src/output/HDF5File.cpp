#include "HDF5File.h"

#include "Exceptions.h"
#include "FileUtilities.h"
#include "HDF5Durability.h"
#include "HDF5Reading.h"
#include "Logger.h"
#include "StopSignalHold.h"

#include <H5Cpp.h>
#include <armadillo>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// Operations that need an open file refuse a closed one instead of dereferencing no file.
void ensureOpen(bool isOpen, const std::string& operation) {
    if (!isOpen) {
        throw H5FileException("HDF5File::" + operation + "(): file is not open.");
    }
}

// Existence probe of a dataset addressed from the root group; a missing one (also in a missing
// group) makes the library raise FileIException.
bool datasetExists(H5::H5File& file, const std::string& path) {
    try {
        file.openDataSet(path);
        return true;
    } catch (H5::FileIException&) {
        return false;
    }
}

bool attributeExists(H5::H5Object& object, const std::string& name) {
    try {
        object.openAttribute(name);
        return true;
    } catch (H5::AttributeIException&) {
        return false;
    }
}

bool isWritable(const H5::H5File& file) {
    unsigned int intent = 0;
    return H5Fget_intent(file.getId(), &intent) >= 0 && (intent & H5F_ACC_RDWR) != 0;
}

std::string nameOf(const H5::H5File& file) {
    try {
        return file.getFileName();
    } catch (const H5::Exception&) {
        return "(name unknown)";
    }
}

// Wrappers of files that the library failed to close. After a failed close the library keeps an
// identifier of a file that it has already freed, and destroying the wrapper would close it a
// second time inside the library: such wrappers are kept, reachable, until the process ends (a
// few bytes each, for a failure that ends most runs anyway).
std::vector<H5::H5File*>& unclosedWrappers() {
    static auto* kept = new std::vector<H5::H5File*>;
    return *kept;
}

// Every HDF5File object alive: the library keeps a file that several of them hold open as one,
// and a change that fails in one of them is dropped by closing the file in all.
std::vector<HDF5File*>& liveObjects() {
    static auto* objects = new std::vector<HDF5File*>;
    return *objects;
}

void forget(HDF5File* object) {
    std::vector<HDF5File*>& objects = liveObjects();
    objects.erase(std::remove(objects.begin(), objects.end(), object), objects.end());
}

// Closes the library's file and frees the wrapper, or keeps it if the library fails to close
// the file. Returns whether the library closed it.
bool closeOnce(H5::H5File* file) {
    try {
        file->close();
    } catch (const H5::Exception&) {
        unclosedWrappers().push_back(file);
        return false;
    }
    delete file;
    return true;
}

// "HDF5File::writeArray(): cannot reserve 16384 bytes for array /G/d in HDF5 file f.hdf5: No
// space left on device"
std::string failureText(const std::string& operation, const std::string& what,
                        const std::string& fileName, const HDF5Durability::WriteFailure& failure) {
    const std::string head = "HDF5File::" + operation + "(): ";
    if (failure.reserving) {
        return head + "cannot reserve " + std::to_string(failure.bytes) + " bytes for " + what +
               " in HDF5 file " + fileName + ": " + HDF5Durability::describe(failure);
    }
    return head + "cannot write " + what + " to HDF5 file " + fileName +
           (failure.happened && (failure.error != 0 || !failure.format.empty())
                ? ": " + HDF5Durability::describe(failure)
                : "");
}

// Opens the library's file through the ordered driver (or the default driver while durability is
// off), reporting to a new record, which `failures` then shares: the one the file reports to,
// which for a file the library holds already is the record of its first open.
H5::H5File* openLibraryFile(const std::string& name, unsigned int accessFlags,
                            std::shared_ptr<HDF5Durability::FailureRecord>& failures) {
    failures = std::make_shared<HDF5Durability::FailureRecord>();
    const hid_t accessList =
        HDF5Durability::accessListReportingTo(failures, accessFlags != H5F_ACC_RDONLY);
    if (accessList == H5I_INVALID_HID) {
        throw H5::FileIException("HDF5File::open", "cannot make the file access list of " + name);
    }
    struct ListCloser {
        hid_t list;
        ~ListCloser() {
            if (list != H5P_DEFAULT) {
                H5Pclose(list);
            }
        }
    } closer{accessList};
    auto* libraryFile = new H5::H5File(name, accessFlags, H5::FileCreatPropList::DEFAULT,
                                       H5::FileAccPropList(accessList));
    if (auto kept = HDF5Durability::recordOf(libraryFile->getId())) {
        failures = std::move(kept);
    }
    return libraryFile;
}

// The library's exception for a file it could not create or open, with the path and why, as
// the driver saw it; none when the driver saw nothing.
void refuseOpenWithReason(const std::string& name, unsigned int accessFlags,
                          const HDF5Durability::WriteFailure& failure) {
    if (!failure.happened || !failure.opening || !failure.format.empty()) {
        return;
    }
    if (!failure.heldElsewhere && !failure.notHDF5 && failure.error == 0) {
        return;
    }
    const bool creating = accessFlags == H5F_ACC_TRUNC && !failure.heldElsewhere;
    throw H5::FileIException(
        "HDF5File::open", "HDF5File::open(): cannot " + std::string(creating ? "create" : "open") +
                              " HDF5 file " + name + ": " + HDF5Durability::describe(failure));
}

// Once a run, before its first file to write: the write order was verified on one release.
void warnOfAnUnverifiedRelease(bool readOnly) {
    static bool warned = false;
    if (readOnly || warned || !HDF5Durability::isEnabled()) {
        return;
    }
    warned = true;
    const std::string release = HDF5Durability::unverifiedRelease();
    if (!release.empty()) {
        Log.warning(
            "HDF5File: the order of durable writes was verified on another release than "
            "HDF5 " +
            release + ": a file of a run killed by SIGKILL may not read");
    }
}

}  // namespace

template <typename E>
void HDF5File::refuse(Refusal rule, const std::string& message) {
    if (rule == Refusal::LoggedFileException) {
        Log.error(message);
        throw H5FileException(message);
    }
    throw E(message);
}

void HDF5File::LibraryFileCloser::operator()(H5::H5File* libraryFile) const {
    closeOnce(libraryFile);
}

HDF5File::HDF5File() { liveObjects().push_back(this); }

HDF5File::HDF5File(std::string filename, bool readOnly) {
    liveObjects().push_back(this);
    H5::Exception::dontPrint();
    try {
        open(filename, readOnly);
    } catch (...) {
        forget(this);
        throw;
    }
}

HDF5File::~HDF5File() {
    try {
        close();
    } catch (const H5FileException&) {
        // Logged when it was raised; the object is closed all the same.
    } catch (const std::exception& exception) {
        Log.error(std::string("HDF5File: closing the file failed: ") + exception.what());
    } catch (...) {
        Log.error("HDF5File: closing the file failed.");
    }
    forget(this);
}

void HDF5File::open(std::string filename, bool readOnly) {
    if (isOpen()) {
        try {
            close();
        } catch (const H5FileException&) {
            // Logged when it was raised; the open file is closed all the same.
        }
        throw H5FileException("HDF5File::open(): file " + filename + " is already open.");
    }

    // Refused before the library opens it: a FIFO would block the open until a writer comes, and
    // a device or a directory is no HDF5 file.
    if (FileUtilities::isNonRegularFile(filename)) {
        throw H5FileException("HDF5File::open(): cannot open HDF5 file " + filename +
                              ": not a regular file");
    }
    // A file that a batch is changing is not opened again: closing it would write out part of the
    // batch, and a failure in it would drop the batch's changes.
    struct stat status;
    if (stat(filename.c_str(), &status) == 0) {
        for (const HDF5File* other : liveObjects()) {
            if (other->isOpen() && other->openBatches > 0 && other->device == status.st_dev &&
                other->inode == status.st_ino) {
                throw H5FileException("HDF5File::open(): cannot open HDF5 file " + filename +
                                      " while a batch of changes to it is under way in this "
                                      "process");
            }
        }
    }

    // A file that exists but cannot be read counts as absent and is created anew.
    const bool exists = FileUtilities::fileExists(filename);
    unsigned int accessFlags = H5F_ACC_TRUNC;
    std::string message = "HDF5File: opened new HDF5 file " + filename + " to read/write";
    if (exists && readOnly) {
        accessFlags = H5F_ACC_RDONLY;
        message = "HDF5File: opened existing HDF5 file " + filename + " to read";
    } else if (exists) {
        accessFlags = H5F_ACC_RDWR;
        message = "HDF5File: opened existing HDF5 file " + filename + " to read/write";
    }

    warnOfAnUnverifiedRelease(readOnly);
    StopSignalHold hold(HDF5Durability::isEnabled());
    std::unique_ptr<H5::H5File, LibraryFileCloser> newFile;
    try {
        newFile.reset(openLibraryFile(filename, accessFlags, failures));
    } catch (const H5::FileIException&) {
        // A new file that the disk has no room for is refused as every change is.
        const HDF5Durability::WriteFailure failure = failures->take();
        refuseOpenWithReason(filename, accessFlags, failure);
        if (!failure.format.empty()) {
            throw H5FileException("HDF5File::open(): cannot open HDF5 file " + filename +
                                  " to read/write: " + HDF5Durability::describe(failure));
        }
        if (failure.happened) {
            throw H5FileException(failureText("open", "the new file", filename, failure));
        }
        throw;
    }
    if (accessFlags == H5F_ACC_TRUNC && HDF5Durability::isEnabled() &&
        (H5Fflush(newFile->getId(), H5F_SCOPE_LOCAL) < 0 ||
         !HDF5Durability::nameNewFile(newFile->getId()))) {
        // The new file gets its name at this first write-out; refused, it leaves no file.
        const HDF5Durability::WriteFailure failure = failures->take();
        HDF5Durability::discardUnwritten(newFile->getId());
        newFile.reset();
        throw H5FileException(failureText("open", "the new file", filename, failure));
    }
    Log.info(message);
    file = std::move(newFile);
    readOnlySince.clear();
    if (stat(filename.c_str(), &status) == 0) {
        device = status.st_dev;
        inode = status.st_ino;
    }
}

void HDF5File::close() {
    // The object is closed afterwards even if the library fails to close the file, and the
    // library is never asked to close it twice.
    std::unique_ptr<H5::H5File, LibraryFileCloser> closing = std::move(file);
    if (!closing) {
        return;
    }
    const std::string name = nameOf(*closing);
    StopSignalHold hold(HDF5Durability::isEnabled());
    readOnlySince.clear();
    if (!closeOnce(closing.release())) {
        throw H5FileException("HDF5File::close(): cannot close HDF5 file " + name);
    }
    // The library's close succeeds whatever its last write-out met (see HDF5Durability.h).
    const HDF5Durability::WriteFailure failure = failures->take();
    if (failure.happened) {
        throw H5FileException("HDF5File::close(): cannot close HDF5 file " + name +
                              (failure.error != 0 ? ": " + HDF5Durability::describe(failure) : ""));
    }
}

void HDF5File::writeOut(const std::string& operation, const std::string& what) {
    if (HDF5Durability::isEnabled() && H5Fflush(file->getId(), H5F_SCOPE_LOCAL) < 0) {
        dropChanges(operation, what, "");
    }
    unwrittenChanges = 0;
}

void HDF5File::dropChanges(const std::string& operation, const std::string& what,
                           const std::string& reason) {
    const std::string fileName = nameOf(*file);
    const HDF5Durability::WriteFailure failure = rollBack();
    unwrittenChanges = 0;
    throw H5FileException(failureText(operation, what, fileName, failure) +
                          (reason.empty() ? "" : ": " + reason));
}

std::vector<HDF5File*> HDF5File::holdersOfFile() const {
    const hid_t id = file->getId();
    const ssize_t count = H5Fget_obj_count(id, H5F_OBJ_FILE);
    std::vector<hid_t> ids(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (!ids.empty() && H5Fget_obj_ids(id, H5F_OBJ_FILE, ids.size(), ids.data()) < 0) {
        ids.assign(1, id);
    }
    std::vector<HDF5File*> holders;
    for (HDF5File* object : liveObjects()) {
        if (object->isOpen() &&
            std::find(ids.begin(), ids.end(), object->file->getId()) != ids.end()) {
            holders.push_back(object);
        }
    }
    return holders;
}

HDF5Durability::WriteFailure HDF5File::rollBack() {
    const hid_t id = file->getId();
    const HDF5Durability::WriteFailure failure = failures->take();
    // The file is closed in every object that holds it and opened again in each as it is on
    // disk; only a file that nothing else holds open (an object of the library, a handle of
    // another kind) can be. None of those objects makes a change meanwhile: a batch is never
    // open on a file held more than once.
    const std::vector<HDF5File*> holders = holdersOfFile();
    if (!isWritable(*file) ||
        H5Fget_obj_count(id, H5F_OBJ_ALL) != static_cast<ssize_t>(holders.size()) ||
        !HDF5Durability::discardUnwritten(id)) {
        return failure;
    }
    std::vector<std::string> names;
    for (HDF5File* holder : holders) {
        names.push_back(nameOf(*holder->file));
    }
    for (HDF5File* holder : holders) {
        holder->file.reset();
        holder->unwrittenChanges = 0;
    }
    for (std::size_t k = 0; k < holders.size(); ++k) {
        holders[k]->reopenAfterFailure(names[k], failure);
    }
    return failure;
}

void HDF5File::reopenAfterFailure(const std::string& name,
                                  const HDF5Durability::WriteFailure& failure) {
    try {
        file.reset(openLibraryFile(name, H5F_ACC_RDWR, failures));
        return;
    } catch (const H5::Exception& exception) {
        // A disk that keeps failing refuses even the open to write: the file is read as it is on
        // disk, and every change is refused with the failure that spoiled the last one.
        Log.warning("HDF5File: HDF5 file " + name +
                    " is open only to read: it cannot be opened again to write after a failed "
                    "change: " +
                    exception.getDetailMsg());
    }
    try {
        file.reset(openLibraryFile(name, H5F_ACC_RDONLY, failures));
        readOnlySince = failure.happened && (failure.error != 0 || !failure.format.empty())
                            ? HDF5Durability::describe(failure)
                            : "a write of it failed";
    } catch (const H5::Exception& exception) {
        Log.error("HDF5File: cannot open HDF5 file " + name +
                  " again after a failed change: " + exception.getDetailMsg());
    }
}

template <typename Make>
void HDF5File::change(const std::string& operation, const std::string& what, Make&& make) {
    if (!readOnlySince.empty()) {
        throw H5FileException("HDF5File::" + operation + "(): cannot write " + what +
                              " to HDF5 file " + nameOf(*file) +
                              ": it is open only to read since a change failed: " + readOnlySince);
    }
    StopSignalHold hold(HDF5Durability::isEnabled());
    ++unwrittenChanges;
    try {
        make();
    } catch (const H5::Exception&) {
        // The library refused the change and undid it; what it wrote meanwhile is written out as
        // after any change.
        if (openBatches == 0) {
            writeOut(operation, what);
        }
        throw;
    } catch (const std::bad_alloc&) {
        dropChanges(operation, what, "not enough memory");
    }
    if (openBatches == 0) {
        writeOut(operation, what);
    }
}

HDF5File::Batch::Batch(HDF5File& file, std::string what)
    : hold(std::make_unique<StopSignalHold>(HDF5Durability::isEnabled())),
      file(file),
      what(std::move(what)) {
    // Another holder of the file could write out part of the batch, and a failure in the batch
    // could not be dropped from the library's memory without closing the file under the other.
    if (file.isOpen() && H5Fget_obj_count(file.file->getId(), H5F_OBJ_FILE) > 1) {
        throw H5FileException("HDF5File::Batch(): cannot make " + this->what +
                              " one change: HDF5 file " + nameOf(*file.file) +
                              " is open more than once in this process, and a batch that fails "
                              "could not be dropped whole");
    }
    ++file.openBatches;
}

void HDF5File::Batch::writeOut() {
    if (ended) {
        return;
    }
    ended = true;
    const bool outermost = --file.openBatches == 0;
    try {
        if (outermost && file.isOpen()) {
            StopSignalHold writingOut(HDF5Durability::isEnabled());
            file.writeOut("writeOut", what);
        }
    } catch (...) {
        hold->release();
        throw;
    }
    hold->release();
}

HDF5File::Batch::~Batch() {
    if (ended) {
        return;
    }
    ended = true;
    // Ended by an exception, which tells the caller: the changes of the batch are dropped whole.
    if (--file.openBatches == 0 && file.isOpen() && file.unwrittenChanges > 0) {
        file.rollBack();
        file.unwrittenChanges = 0;
    }
}

void HDF5File::createGroup(std::string groupName) {
    ensureOpen(isOpen(), "createGroup");
    if (groupName.empty() || groupName[0] != '/') {
        groupName = "/" + groupName;
    }
    std::string parentName = groupName.substr(0, groupName.rfind('/'));
    if (parentName.empty()) {
        parentName = "/";
    }
    change("createGroup", "group " + groupName, [&] {
        H5::Group parent = file->openGroup(parentName);
        parent.createGroup(groupName, 0);
    });
}

bool HDF5File::hasGroup(std::string groupName) {
    ensureOpen(isOpen(), "hasGroup");
    try {
        file->openGroup(groupName);
        return true;
    } catch (H5::Exception&) {
        return false;
    }
}

bool HDF5File::hasDataset(std::string groupName, std::string datasetName) {
    ensureOpen(isOpen(), "hasDataset");
    if (!hasGroup(groupName)) {
        throw H5GroupException("HDF5File: Unknown group (" + groupName + ") in HDF5 file " +
                               file->getFileName());
    }
    H5::Group group = file->openGroup(groupName);
    try {
        group.openDataSet(datasetName);
        return true;
    } catch (H5::Exception&) {
        return false;
    }
}

template <typename T>
void HDF5File::writeRankOneDataset(const std::string& groupName, const std::string& datasetName,
                                   const T* data, int size, const H5::PredType& type,
                                   Refusal rule) {
    ensureOpen(isOpen(), "writeArray");
    if (size < 0) {
        throw IllegalArgumentException("HDF5File::writeArray(): negative length " +
                                       std::to_string(size) + " for array " + groupName + "/" +
                                       datasetName);
    }
    const std::string path = groupName + "/" + datasetName;
    H5::Exception::dontPrint();
    if (datasetExists(*file, path)) {
        refuse<H5GroupException>(rule,
                                 "HDF5File::writeArray(): array " + path + " already in file.");
    }
    change("writeArray", "array " + path, [&] {
        const hsize_t dimensions[1] = {static_cast<hsize_t>(size)};
        H5::DataSpace space(1, dimensions);
        H5::DataSet dataset =
            file->createDataSet(path, type, space, H5::DSetCreatPropList::DEFAULT);
        dataset.write(data, type, H5::DataSpace::ALL, H5::DataSpace::ALL,
                      H5::DSetMemXferPropList::DEFAULT);
    });
}

void HDF5File::writeArray(std::string groupName, std::string datasetName, int* data, int size) {
    writeRankOneDataset(groupName, datasetName, data, size, H5::PredType::NATIVE_INT,
                        Refusal::TypedException);
}

void HDF5File::writeArray(std::string groupName, std::string datasetName, unsigned int* data,
                          int size) {
    writeRankOneDataset(groupName, datasetName, data, size, H5::PredType::NATIVE_UINT,
                        Refusal::LoggedFileException);
}

void HDF5File::writeArray(std::string groupName, std::string datasetName, float* data, int size) {
    writeRankOneDataset(groupName, datasetName, data, size, H5::PredType::NATIVE_FLOAT,
                        Refusal::TypedException);
}

void HDF5File::writeArray(std::string groupName, std::string datasetName, double* data, int size) {
    writeRankOneDataset(groupName, datasetName, data, size, H5::PredType::NATIVE_DOUBLE,
                        Refusal::TypedException);
}

void HDF5File::writeArray(std::string groupName, std::string datasetName,
                          arma::Mat<float>& matrix) {
    if (matrix.n_rows == 0 && matrix.n_cols == 0) {
        throw H5FileException("HDF5File::writeArray(): encountered array with shape (0,0)");
    }
    ensureOpen(isOpen(), "writeArray");
    const std::string path = groupName + "/" + datasetName;
    H5::Exception::dontPrint();
    if (datasetExists(*file, path)) {
        throw H5GroupException("HDF5File::writeArray(): array " + path + " already in file.");
    }

    // The row-major copy exists before the dataset does: a copy that cannot be had refuses the
    // write before anything is created.
    std::unique_ptr<float[]> rowMajor(new (std::nothrow) float[matrix.n_elem]);
    if (!rowMajor) {
        throw H5FileException("HDF5File::writeArray(): not enough memory for the " +
                              std::to_string(matrix.n_elem * sizeof(float)) +
                              "-byte copy of array " + path + " in HDF5 file " +
                              file->getFileName());
    }
    // Armadillo stores columns contiguously; the file holds the matrix row by row.
    for (arma::uword row = 0; row < matrix.n_rows; ++row) {
        for (arma::uword column = 0; column < matrix.n_cols; ++column) {
            rowMajor[row * matrix.n_cols + column] = matrix(row, column);
        }
    }
    change("writeArray", "array " + path, [&] {
        const hsize_t dimensions[2] = {matrix.n_rows, matrix.n_cols};
        H5::DataSpace space(2, dimensions);
        H5::DataSet dataset = file->createDataSet(path, H5::PredType::NATIVE_FLOAT, space,
                                                  H5::DSetCreatPropList::DEFAULT);
        dataset.write(rowMajor.get(), H5::PredType::NATIVE_FLOAT, H5::DataSpace::ALL,
                      H5::DataSpace::ALL, H5::DSetMemXferPropList::DEFAULT);
    });
}

void HDF5File::writeScalarAttribute(const std::string& groupName, const std::string& attributeName,
                                    const H5::DataType& type, const void* value, Refusal rule) {
    if (!isOpen()) {
        refuse<H5FileException>(rule, "HDF5File::writeAttribute(): file is not open.");
    }
    {
        H5::Group group = file->openGroup(groupName);
        H5::Exception::dontPrint();
        if (attributeExists(group, attributeName)) {
            refuse<H5AttributeException>(rule, "HDF5File::writeAttribute(): attribute " +
                                                   attributeName + " already in group " +
                                                   groupName);
        }
    }
    change("writeAttribute", "attribute " + attributeName + " of group " + groupName, [&] {
        H5::Group group = file->openGroup(groupName);
        H5::DataSpace space(H5S_SCALAR);
        H5::Attribute attribute =
            group.createAttribute(attributeName, type, space, H5::PropList::DEFAULT);
        attribute.write(type, value);
    });
}

void HDF5File::writeAttribute(std::string groupName, std::string attributeName, std::string value) {
    // A variable-length string is written from a pointer to its characters.
    const H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    const char* characters = value.c_str();
    writeScalarAttribute(groupName, attributeName, type, &characters, Refusal::TypedException);
}

void HDF5File::writeAttribute(std::string groupName, std::string attributeName, const char* value) {
    writeAttribute(groupName, attributeName, std::string(value));
}

void HDF5File::writeAttribute(std::string groupName, std::string attributeName, int value) {
    const H5::IntType type(H5::PredType::NATIVE_INT);
    writeScalarAttribute(groupName, attributeName, type, &value, Refusal::TypedException);
}

void HDF5File::writeAttribute(std::string groupName, std::string attributeName, long value) {
    const H5::IntType type(H5::PredType::NATIVE_LONG);
    writeScalarAttribute(groupName, attributeName, type, &value, Refusal::TypedException);
}

void HDF5File::writeAttribute(std::string groupName, std::string attributeName, bool value) {
    const H5::IntType type(H5::PredType::NATIVE_INT);
    const int stored = value ? 1 : 0;
    writeScalarAttribute(groupName, attributeName, type, &stored, Refusal::LoggedFileException);
}

void HDF5File::writeAttribute(std::string groupName, std::string attributeName, double value) {
    const H5::FloatType type(H5::PredType::NATIVE_DOUBLE);
    writeScalarAttribute(groupName, attributeName, type, &value, Refusal::TypedException);
}

double HDF5File::readDoubleGroupAttribute(std::string groupName, std::string attributeName) {
    ensureOpen(isOpen(), "readDoubleGroupAttribute");
    H5::Group group = HDF5Reading::openKnownGroup(*file, groupName);
    H5::Attribute attribute =
        HDF5Reading::openKnownAttribute(*file, group, groupName, attributeName);
    return HDF5Reading::readScalarAttribute<double>(
        attribute, H5::PredType::NATIVE_DOUBLE,
        HDF5Reading::groupAttributeText(*file, groupName, attributeName));
}

int HDF5File::readIntegerGroupAttribute(std::string groupName, std::string attributeName) {
    ensureOpen(isOpen(), "readIntegerGroupAttribute");
    H5::Group group = HDF5Reading::openKnownGroup(*file, groupName);
    H5::Attribute attribute =
        HDF5Reading::openKnownAttribute(*file, group, groupName, attributeName);
    return HDF5Reading::readScalarAttribute<int>(
        attribute, H5::PredType::NATIVE_INT,
        HDF5Reading::groupAttributeText(*file, groupName, attributeName));
}

double HDF5File::readDoubleDatasetAttribute(std::string groupName, std::string datasetName,
                                            std::string attributeName) {
    ensureOpen(isOpen(), "readDoubleDatasetAttribute");
    H5::Group group = HDF5Reading::openKnownGroup(*file, groupName);
    if (!hasDataset(groupName, datasetName)) {
        throw H5DatasetException("HDF5File: Unknown dataset (" + datasetName + ") in group (" +
                                 groupName + ") in HDF5 file " + file->getFileName());
    }
    H5::DataSet dataset = group.openDataSet(datasetName);
    H5::Attribute attribute =
        HDF5Reading::openKnownAttribute(*file, dataset, groupName, attributeName);
    return HDF5Reading::readScalarAttribute<double>(attribute, H5::PredType::NATIVE_DOUBLE,
                                                    "(" + attributeName + ") of the dataset " +
                                                        datasetName + " in the group " + groupName +
                                                        " for HDF5 file " + file->getFileName());
}

void HDF5File::readArray(std::string groupName, std::string datasetName, arma::Mat<float>& matrix) {
    ensureOpen(isOpen(), "readArray");
    HDF5Reading::readRankTwoDataset(*file, groupName + "/" + datasetName, matrix);
}

HDF5File::DatasetLayout HDF5File::getDatasetLayout(std::string groupName, std::string datasetName) {
    ensureOpen(isOpen(), "getDatasetLayout");
    const std::string path = groupName + "/" + datasetName;
    H5::Exception::dontPrint();
    H5::DataSet dataset;
    try {
        dataset = file->openDataSet(path);
    } catch (H5::Exception&) {
        throw H5DatasetException("HDF5File: Unknown dataset (" + path + ") in HDF5 file " +
                                 file->getFileName());
    }
    DatasetLayout layout;
    for (const hsize_t dimension : HDF5Reading::dimensionsOf(dataset.getSpace())) {
        layout.dimensions.push_back(dimension);
    }
    const H5T_class_t typeClass = dataset.getTypeClass();
    layout.numeric = (typeClass == H5T_INTEGER || typeClass == H5T_FLOAT);
    return layout;
}

void HDF5File::readArray(std::string groupName, std::string datasetName,
                         std::vector<double>& values) {
    ensureOpen(isOpen(), "readArray");
    HDF5Reading::readRankOneDataset(*file, groupName, datasetName, values,
                                    H5::PredType::NATIVE_DOUBLE);
}

void HDF5File::readArray(std::string groupName, std::string datasetName,
                         std::vector<unsigned int>& values) {
    ensureOpen(isOpen(), "readArray");
    HDF5Reading::readRankOneDataset(*file, groupName, datasetName, values,
                                    H5::PredType::NATIVE_UINT);
}
