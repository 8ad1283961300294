#include "HDF5Durability.h"

#include "FileSystemCalls.h"
#include "HDF5WriteOrder.h"

#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

bool durable = true;

// ---- What the driver keeps of a file ------------------------------------------------------------

struct FileState {
    int descriptor = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool writable = false;
    // This open made the file or read its superblock's signature: only then is it ever cut.
    bool verified = false;
    haddr_t sizeAtOpen = 0;  // nothing below it was allocated by this open
    // This open holds the file's exclusive lock: no other process or open of this one uses it,
    // so what lies past its recorded end is nobody's (a killed run's reservation, say).
    bool heldAlone = false;
    // The driver's ends; those of the format (what the superblock records, what the disk
    // references) are the disk's.
    haddr_t endOfAllocation = 0;   // what the library has allocated (its EOA)
    haddr_t endOfFile = 0;         // the file's size, reservations included
    haddr_t trimTo = HADDR_UNDEF;  // size the library asks for, set when the file closes
    // What the file on disk holds and the writes held for the write-out; it decides each write.
    HDF5WriteOrder::Disk disk;
    bool reserving = true;  // posix_fallocate can reserve space on this filesystem
    // A write or reservation that failed spoils the change: the library is told that its writes
    // succeed, so that it keeps a state it can close, they are held and never written, and the
    // write-out reports the failure.
    bool spoiled = false;
    bool discarding = false;  // the file is being closed without keeping anything more
    std::string unnamedPath;  // where a new file is linked once it is whole
    // Where the filesystem cannot make a file without a name: the hidden name beside unnamedPath
    // that the new file has until then, removed if it is closed before.
    std::string temporaryPath;
    // Where the open's failures go; shared with whoever opened it (HDF5File).
    std::shared_ptr<HDF5Durability::FailureRecord> record;
};

// The library's part comes first, as the library addresses the file through it.
struct DriverFile {
    H5FD_t library;
    FileState* state;
};

FileState& stateOf(const H5FD_t* file) { return *reinterpret_cast<const DriverFile*>(file)->state; }

void keepFirst(HDF5Durability::FailureRecord& record, const HDF5Durability::WriteFailure& failure) {
    if (!record.first.happened) {
        record.first = failure;
    }
}

void recordFailure(FileState& state, bool reserving, std::uint64_t bytes, int error,
                   const std::string& format = "") {
    HDF5Durability::WriteFailure failure;
    failure.happened = true;
    failure.reserving = reserving;
    failure.bytes = bytes;
    failure.error = error;
    failure.format = format;
    keepFirst(*state.record, failure);
    state.spoiled = true;
}

herr_t fail(const char* function, H5E_major_t major, H5E_minor_t minor, const std::string& text) {
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, major, minor, "%s",
             text.c_str());
    return -1;
}

// ---- Reservations ------------------------------------------------------------------------------

// Space reserved beyond what the library asks for, so that the next changes need no reservation
// of their own; given back when the file is closed. 64 KB: the metadata of one change (a group's
// header, heap and tree nodes, an attribute) takes a few hundred bytes to a few KB, so that one
// reservation serves many changes, while a run killed before its close leaves no more than this
// unused past the file's end (which the close of a later open that holds the file alone cuts).
constexpr haddr_t kReserveAheadBytes = 64 * 1024;

// The least that the library's metadata cache of a file opened to write shrinks to: 64 KB instead
// of the library's 1 MB, as a write-out walks every record in the cache (see
// orderedWritingAccessList()), while the records that one change uses, the headers, heaps and
// tree nodes on its group's path, take a few KB.
constexpr std::size_t kMinimumCacheBytes = 64 * 1024;

// Reserves the file up to `end`. Only a lack of space refuses, and only once the exact space has
// been asked for: any other answer means that this filesystem reserves nothing, and the file grows
// as it is written.
int reserveUpTo(FileState& state, haddr_t end) {
    if (!state.reserving || end <= state.endOfFile) {
        return 0;
    }
    for (const haddr_t target : {end + kReserveAheadBytes, end}) {
        const int error = FileSystemCalls::reserve(state.descriptor, state.endOfFile, target);
        if (error == 0) {
            state.endOfFile = target;
            return 0;
        }
        if (!FileSystemCalls::isLackOfSpace(error)) {
            state.reserving = false;
            return 0;
        }
        if (target == end) {
            return error;
        }
    }
    return 0;
}

int resize(FileState& state, haddr_t size) {
    if (ftruncate(state.descriptor, static_cast<off_t>(size)) != 0) {
        return errno;
    }
    state.endOfFile = size;
    return 0;
}

// ---- The write-out ------------------------------------------------------------------------------

// Writes back what the first `count` steps overwrote, last first: each write brings the file
// back to the state it had before that step, which was whole. False if a write fails, which
// leaves the file in one of those states.
bool undo(FileState& state, const std::vector<HDF5WriteOrder::Step>& steps,
          const std::vector<std::vector<unsigned char>>& before, std::size_t count) {
    for (std::size_t k = count; k-- > 0;) {
        const std::vector<unsigned char>& bytes = before[k];
        if (!bytes.empty() && FileSystemCalls::writeAll(state.descriptor, bytes.data(),
                                                        bytes.size(), steps[k].address) != 0) {
            return false;
        }
    }
    return true;
}

// Puts into `bytes`, what the disk held at step k's place before this write-out, what the
// steps before it wrote there since: the undo writes it back, and a step may change part of what
// an earlier one wrote (a heap's prefix, a byte at a time).
void overlayEarlierSteps(const std::vector<HDF5WriteOrder::Step>& steps, std::size_t k,
                         std::vector<unsigned char>& bytes) {
    const haddr_t address = steps[k].address;
    const haddr_t end = address + bytes.size();
    for (std::size_t j = 0; j < k; ++j) {
        const haddr_t from = std::max(address, steps[j].address);
        const haddr_t to = std::min(end, steps[j].address + steps[j].bytes->size());
        if (from < to) {
            std::memcpy(bytes.data() + (from - address),
                        steps[j].bytes->data() + (from - steps[j].address),
                        static_cast<std::size_t>(to - from));
        }
    }
}

// Grows the file to `end` if it is smaller; false, with the failure recorded, if it cannot.
bool growTo(FileState& state, haddr_t end, int& error) {
    if (end > state.endOfFile && (error = resize(state, end)) != 0) {
        recordFailure(state, false, end - state.endOfFile, error);
        return false;
    }
    return true;
}

// Writes the steps of the plan. A write that fails is undone with the ones before it, so that a
// run that goes on finds the file of the last write-out; a stop at any write leaves the file of
// an earlier write. Returns 0 or the errno of the failure.
int writeSteps(FileState& state, const HDF5WriteOrder::Plan& plan) {
    const std::vector<HDF5WriteOrder::Step>& steps = plan.steps;
    // What each step overwrites that the disk may reference: all but new space.
    std::vector<std::vector<unsigned char>> before(steps.size());
    std::map<haddr_t, const std::vector<unsigned char>*> writtenNow;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const HDF5WriteOrder::Step& step = steps[k];
        const std::vector<unsigned char>& bytes = *step.bytes;
        int error = 0;
        std::size_t begun = k;  // the steps to undo on a failure
        if (state.disk.mayReference(step.address)) {
            // What an earlier step of this write-out wrote there, or what the disk held before.
            const auto earlier = writtenNow.find(step.address);
            if (earlier != writtenNow.end() && earlier->second->size() == bytes.size()) {
                before[k] = *earlier->second;
            } else {
                before[k].resize(bytes.size());
                if (!state.disk.readRecord(step.address, bytes.size(), before[k].data())) {
                    error = EIO;
                }
                overlayEarlierSteps(steps, k, before[k]);
            }
        }
        if (error == 0) {
            begun = k + 1;  // a write that fails may have written a part
            error = FileSystemCalls::writeAll(state.descriptor, bytes.data(), bytes.size(),
                                              step.address);
        }
        if (error != 0) {
            recordFailure(state, false, bytes.size(), error);
            state.disk.writeOutFailed(plan, begun, undo(state, steps, before, begun));
            return error;
        }
        writtenNow[step.address] = &bytes;
        state.endOfFile = std::max(state.endOfFile, step.address + bytes.size());
        state.disk.stepWritten(step);
    }
    return 0;
}

// Writes out what is held, in the disk's order.
herr_t writeOut(FileState& state) {
    if (state.discarding) {
        return 0;
    }
    if (state.spoiled) {
        return fail(__func__, H5E_VFL, H5E_WRITEERROR, "a write of this change failed");
    }
    int error = 0;
    // The superblock must not record an end beyond the file's size.
    if (!growTo(state, state.disk.endToRecord(), error)) {
        return fail(__func__, H5E_VFL, H5E_WRITEERROR, std::strerror(error));
    }
    const HDF5WriteOrder::Plan plan = state.disk.planWriteOut(state.endOfAllocation);
    if (!growTo(state, plan.scratchEnd, error) || (error = writeSteps(state, plan)) != 0) {
        return fail(__func__, H5E_VFL, H5E_WRITEERROR, std::strerror(error));
    }
    state.disk.writtenOut(plan);
    return 0;
}

// Gives a new file its name: from then on the file on disk is what it records.
herr_t giveName(FileState& state) {
    if (state.unnamedPath.empty()) {
        return 0;
    }
    if (const int error =
            state.temporaryPath.empty()
                ? FileSystemCalls::linkUnnamed(state.descriptor, state.unnamedPath)
                : FileSystemCalls::renameTemporary(state.temporaryPath, state.unnamedPath,
                                                   state.device, state.inode)) {
        recordFailure(state, false, 0, error);
        return fail(__func__, H5E_VFL, H5E_CANTOPENFILE,
                    "cannot name the new file " + state.unnamedPath + ": " + std::strerror(error));
    }
    state.unnamedPath.clear();
    state.temporaryPath.clear();
    state.disk.named();
    return 0;
}

// ---- The driver's operations --------------------------------------------------------------------

constexpr haddr_t kMaximumAddress = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;

hid_t driverId = H5I_INVALID_HID;

// The files open through this driver: the library opens a file that it holds already once more
// before it finds that it does, and that open must neither wait for the lock nor take it.
std::vector<const FileState*>& openStates() {
    static auto* states = new std::vector<const FileState*>;
    return *states;
}

bool isOpenInThisProcess(dev_t device, ino_t inode) {
    const std::vector<const FileState*>& states = openStates();
    return std::any_of(states.begin(), states.end(), [&](const FileState* state) {
        return state->device == device && state->inode == inode;
    });
}

// The library's switch for its own locks (HDF5_USE_FILE_LOCKING=FALSE), honoured by this lock.
bool locksWanted() {
    const char* setting = std::getenv("HDF5_USE_FILE_LOCKING");
    return !setting || std::strcmp(setting, "FALSE") != 0;
}

// The record the open's caller gave in the access list's driver information, or one of the
// file's own.
std::shared_ptr<HDF5Durability::FailureRecord> recordGivenIn(hid_t accessList) {
    using Share = std::shared_ptr<HDF5Durability::FailureRecord>;
    const auto* given = static_cast<const Share*>(H5Pget_driver_info(accessList));
    return given && *given ? *given : std::make_shared<HDF5Durability::FailureRecord>();
}

// Refuses the open: closes what it opened and keeps why.
H5FD_t* refuseOpen(FileState& state, HDF5Durability::WriteFailure failure,
                   const std::string& text) {
    if (state.descriptor >= 0) {
        close(state.descriptor);
    }
    if (!state.temporaryPath.empty() &&
        (state.inode == 0 ||
         FileSystemCalls::names(state.temporaryPath, state.device, state.inode))) {
        unlink(state.temporaryPath.c_str());
    }
    failure.happened = true;
    failure.opening = true;
    keepFirst(*state.record, failure);
    fail("openFile", H5E_FILE, H5E_CANTOPENFILE, text);
    return nullptr;
}

HDF5Durability::WriteFailure systemCallFailure(int error) {
    HDF5Durability::WriteFailure failure;
    failure.error = error;
    return failure;
}

// Opens the descriptor (for a file that does not exist yet, a new file without a name) and takes
// its device and inode; false, with the open refused, where that fails.
bool openDescriptor(FileState& state, const char* name, unsigned flags, bool& isNew) {
    int openFlags = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
    openFlags |= (flags & H5F_ACC_CREAT) ? O_CREAT : 0;
    openFlags |= (flags & H5F_ACC_EXCL) ? O_EXCL : 0;
    struct stat status;
    isNew = (flags & H5F_ACC_CREAT) && lstat(name, &status) != 0 && errno == ENOENT;
    if (isNew) {
        state.descriptor = FileSystemCalls::openUnnamed(name);
        if (state.descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            state.descriptor = FileSystemCalls::openTemporary(name, state.temporaryPath);
        }
        if (state.descriptor < 0) {
            const int error = errno;
            refuseOpen(state, systemCallFailure(error),
                       std::string("cannot create ") + name + ": " + std::strerror(error));
            return false;
        }
        state.unnamedPath = name;
    } else {
        state.descriptor = open(name, openFlags | O_CLOEXEC, 0666);
    }
    if (state.descriptor < 0) {
        const int error = errno;
        refuseOpen(state, systemCallFailure(error),
                   std::string("cannot open ") + name + ": " + std::strerror(error));
        return false;
    }
    if (fstat(state.descriptor, &status) != 0) {
        const int error = errno;
        refuseOpen(state, systemCallFailure(error),
                   std::string("cannot read the status of ") + name + ": " + std::strerror(error));
        return false;
    }
    state.device = status.st_dev;
    state.inode = status.st_ino;
    return true;
}

// Locks the file, empties it if the library asks, and takes its size; false, with the open
// refused, where that fails.
bool lockAndMeasure(FileState& state, const char* name, unsigned flags, bool isNew) {
    if (!isOpenInThisProcess(state.device, state.inode) && locksWanted()) {
        if (flock(state.descriptor, (state.writable ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
            state.heldAlone = state.writable;
        } else if (errno == EWOULDBLOCK) {
            HDF5Durability::WriteFailure held;
            held.heldElsewhere = true;
            refuseOpen(state, held,
                       std::string("cannot open ") + name + ": another process has it open");
            return false;
        }
    }
    if ((flags & H5F_ACC_TRUNC) && !isNew && ftruncate(state.descriptor, 0) != 0) {
        const int error = errno;
        refuseOpen(state, systemCallFailure(error),
                   std::string("cannot empty ") + name + ": " + std::strerror(error));
        return false;
    }
    struct stat status;
    if (!isNew && fstat(state.descriptor, &status) != 0) {
        const int error = errno;
        refuseOpen(state, systemCallFailure(error),
                   std::string("cannot read the status of ") + name + ": " + std::strerror(error));
        return false;
    }
    state.endOfFile = isNew ? 0 : static_cast<haddr_t>(status.st_size);
    state.sizeAtOpen = state.endOfFile;
    return true;
}

// Nothing is written to the file and nothing cut before it is locked: another process may be
// writing it, which the library would find only after this open.
H5FD_t* openFile(const char* name, unsigned flags, hid_t accessList, haddr_t maxaddr) {
    if (!name || !*name || maxaddr == 0 || maxaddr > kMaximumAddress) {
        fail(__func__, H5E_ARGS, H5E_BADVALUE, "invalid file name or address range");
        return nullptr;
    }
    auto state = std::make_unique<FileState>();
    state->record = recordGivenIn(accessList);
    // A failure of the library's tentative open before this one is not why this one fails.
    state->record->first = {};
    state->writable = (flags & H5F_ACC_RDWR) != 0;
    bool isNew = false;
    if (!openDescriptor(*state, name, flags, isNew) ||
        !lockAndMeasure(*state, name, flags, isNew)) {
        return nullptr;
    }
    const int descriptor = state->descriptor;
    state->disk =
        HDF5WriteOrder::Disk([descriptor](haddr_t address, std::size_t size, unsigned char* bytes) {
            return FileSystemCalls::readAll(descriptor, bytes, size, address) == 0;
        });
    // An empty file opened to write becomes this open's; one opened to read is no HDF5 file.
    if ((state->endOfFile > 0 || !state->writable) &&
        !state->disk.holdsSignature(state->endOfFile)) {
        HDF5Durability::WriteFailure notHDF5;
        notHDF5.notHDF5 = true;
        return refuseOpen(*state, notHDF5,
                          std::string("cannot open ") + name + ": it is not an HDF5 file");
    }
    state->verified = state->endOfFile == 0;
    if (state->writable && state->endOfFile > 0) {
        // An existing file: only the format whose writes this driver orders is written to.
        const std::string refusal = state->disk.openToWrite(state->endOfFile, state->verified);
        if (!refusal.empty()) {
            HDF5Durability::WriteFailure format;
            format.format = refusal;
            return refuseOpen(*state, format,
                              std::string("cannot write to ") + name + ": it holds " + refusal);
        }
    }

    openStates().push_back(state.get());
    auto* file = new DriverFile{};
    file->state = state.release();
    return &file->library;
}

// Writes out what is held and names a new file; a file closed without keeping anything is cut
// back to its last write-out, any other to the end that the library asked for, so that no
// reservation outlives it, but only a file whose signature this open read or that it made, and
// below its size at the open only when this open held it alone: the library opens a file once
// more before it finds that it holds it, or that it is not HDF5. Never fails: HDF5 1.10 frees a
// file whose driver fails to close it, yet keeps its identifier, and closes it once more at exit,
// inside freed memory. A failure is kept in the open's record instead.
herr_t closeFile(H5FD_t* file) {
    FileState* state = &stateOf(file);
    herr_t result = writeOut(*state);
    if (result >= 0 && !state->discarding) {
        result = giveName(*state);
    }
    if (state->writable && state->verified && state->unnamedPath.empty()) {
        const haddr_t kept =
            std::max(state->disk.keptEnd(), state->heldAlone ? 0 : state->sizeAtOpen);
        const haddr_t size = state->discarding || state->spoiled || state->trimTo == HADDR_UNDEF
                                 ? kept
                                 : std::max(state->trimTo, kept);
        if (size < state->endOfFile) {
            // Shrinking takes no space; a failure leaves only unused bytes at the end.
            (void)resize(*state, size);
        }
    }
    if (close(state->descriptor) != 0) {
        recordFailure(*state, false, 0, errno);
        result = -1;
    }
    // A new file closed before it was named: only the file this driver made, not one that took
    // its temporary name meanwhile.
    if (!state->temporaryPath.empty() &&
        FileSystemCalls::names(state->temporaryPath, state->device, state->inode)) {
        unlink(state->temporaryPath.c_str());
    }
    if (result < 0) {
        HDF5Durability::WriteFailure closing;
        closing.happened = true;
        keepFirst(*state->record, closing);
    }
    std::vector<const FileState*>& states = openStates();
    states.erase(std::remove(states.begin(), states.end(), state), states.end());
    delete state;
    delete reinterpret_cast<DriverFile*>(file);
    return 0;
}

// Orders files by device and inode: the library finds by it that a file it opens is open already.
int compareFiles(const H5FD_t* a, const H5FD_t* b) {
    const FileState& first = stateOf(a);
    const FileState& second = stateOf(b);
    if (first.device != second.device) {
        return first.device < second.device ? -1 : 1;
    }
    if (first.inode != second.inode) {
        return first.inode < second.inode ? -1 : 1;
    }
    return 0;
}

// As HDF5's POSIX driver, but without the metadata accumulator for a file opened to write, as
// it would merge writes of different kinds into one. The library asks without a file too.
herr_t queryFeatures(const H5FD_t* file, unsigned long* flags) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
             H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
    if (file && !stateOf(file).writable) {
        *flags |= H5FD_FEAT_ACCUMULATE_METADATA;
    }
    return 0;
}

// The library's end of allocation, as it last set it; every access lies below it.
haddr_t getEndOfAllocation(const H5FD_t* file, H5FD_mem_t) { return stateOf(file).endOfAllocation; }

// The library extends the file: its space is reserved first, so that a full disk spoils the
// change before anything of it is written there.
herr_t setEndOfAllocation(H5FD_t* file, H5FD_mem_t, haddr_t address) {
    FileState& state = stateOf(file);
    if (state.writable && !state.discarding && !state.spoiled && address > state.endOfAllocation) {
        if (const int error = reserveUpTo(state, address)) {
            recordFailure(state, true, address - state.endOfFile, error);
        }
    }
    state.endOfAllocation = address;
    return 0;
}

// The file's size, the space reserved ahead included.
haddr_t getEndOfFile(const H5FD_t* file, H5FD_mem_t) { return stateOf(file).endOfFile; }

// The driver's own file: orderedStateOf() finds the state of an open file through it.
herr_t getHandle(H5FD_t* file, hid_t, void** handle) {
    *handle = file;
    return 0;
}

// Reads what the file holds for the library: the disk's bytes, and over them what is held back
// for the write-out, which is newer.
herr_t readFile(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t address, size_t size, void* buffer) {
    FileState& state = stateOf(file);
    if (address > kMaximumAddress || size > kMaximumAddress - address) {
        return fail(__func__, H5E_ARGS, H5E_OVERFLOW, "address overflow");
    }
    if (address + size > state.endOfAllocation) {
        return fail(__func__, H5E_ARGS, H5E_OVERFLOW, "address beyond the end of allocation");
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (const int error = FileSystemCalls::readAll(state.descriptor, bytes, size, address)) {
        return fail(__func__, H5E_IO, H5E_READERROR, std::strerror(error));
    }
    state.disk.overlayHeld(address, size, bytes);
    return 0;
}

// Writes as the disk decides: at once, held for the write-out, or held and its change refused.
// A write that fails spoils the change and is held: the library is told that it succeeds.
herr_t writeFile(H5FD_t* file, H5FD_mem_t type, hid_t, haddr_t address, size_t size,
                 const void* buffer) {
    FileState& state = stateOf(file);
    if (address > kMaximumAddress || size > kMaximumAddress - address) {
        return fail(__func__, H5E_ARGS, H5E_OVERFLOW, "address overflow");
    }
    if (address + size > state.endOfAllocation) {
        return fail(__func__, H5E_ARGS, H5E_OVERFLOW, "address beyond the end of allocation");
    }
    if (state.discarding || size == 0) {
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const HDF5WriteOrder::Disk::Decision decision =
        state.disk.decide(type, address, bytes, size, state.endOfAllocation);
    if (decision.action == HDF5WriteOrder::Disk::Action::Refuse) {
        recordFailure(state, false, size, 0, decision.refusal);
    }
    if (decision.action == HDF5WriteOrder::Disk::Action::WriteNow && !state.spoiled) {
        const int error = FileSystemCalls::writeAll(state.descriptor, bytes, size, address);
        if (error == 0) {
            state.endOfFile = std::max(state.endOfFile, address + size);
            state.disk.remember(address, decision.kind, bytes, size);
            return 0;
        }
        recordFailure(state, false, size, error);
    }
    state.disk.hold(type, decision.kind, address, bytes, size, state.spoiled);
    return 0;
}

// Writes out what is held. The library's flush while it closes the file never fails, for the
// reason closeFile() gives: its failure is recorded, and closeFile() reports it.
herr_t flushFile(H5FD_t* file, hid_t, hbool_t closing) {
    const herr_t result = writeOut(stateOf(file));
    return closing ? 0 : result;
}

// The library sets the file's size to its end of allocation. Growing happens at once, so that the
// superblock never records an end beyond the file; the space beyond it is kept for the changes to
// come until the file is closed.
herr_t truncateFile(H5FD_t* file, hid_t, hbool_t) {
    FileState& state = stateOf(file);
    if (state.discarding || state.spoiled || !state.writable) {
        return 0;
    }
    state.trimTo = state.endOfAllocation;
    if (state.endOfAllocation > state.endOfFile) {
        if (const int error = resize(state, state.endOfAllocation)) {
            recordFailure(state, false, state.endOfAllocation - state.endOfFile, error);
        }
    }
    return 0;
}

// Locks as HDF5's POSIX driver does; a filesystem without locks is used unlocked.
herr_t lockFile(H5FD_t* file, hbool_t readWrite) {
    if (flock(stateOf(file).descriptor, (readWrite ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 &&
        errno != ENOSYS) {
        return fail(__func__, H5E_FILE, H5E_BADFILE,
                    "unable to lock file: " + std::string(std::strerror(errno)));
    }
    return 0;
}

// Unlocks as HDF5's POSIX driver does.
herr_t unlockFile(H5FD_t* file) {
    if (flock(stateOf(file).descriptor, LOCK_UN) != 0 && errno != ENOSYS) {
        return fail(__func__, H5E_FILE, H5E_BADFILE,
                    "unable to unlock file: " + std::string(std::strerror(errno)));
    }
    return 0;
}

// The driver information of an access list: a share of the record that its files report to.
using RecordShare = std::shared_ptr<HDF5Durability::FailureRecord>;

// Copies and frees the driver information as the library copies and closes access lists.
void* copyRecordShare(const void* share) {
    return new RecordShare(*static_cast<const RecordShare*>(share));
}

herr_t freeRecordShare(void* share) {
    delete static_cast<RecordShare*>(share);
    return 0;
}

H5FD_class_t makeDriverClass() {
    H5FD_class_t driver{};
    driver.name = "korvan_ordered";
    driver.maxaddr = kMaximumAddress;
    driver.fc_degree = H5F_CLOSE_WEAK;
    driver.fapl_size = sizeof(RecordShare);
    driver.fapl_copy = copyRecordShare;
    driver.fapl_free = freeRecordShare;
    driver.open = openFile;
    driver.close = closeFile;
    driver.cmp = compareFiles;
    driver.query = queryFeatures;
    driver.get_eoa = getEndOfAllocation;
    driver.set_eoa = setEndOfAllocation;
    driver.get_eof = getEndOfFile;
    driver.get_handle = getHandle;
    driver.read = readFile;
    driver.write = writeFile;
    driver.flush = flushFile;
    driver.truncate = truncateFile;
    driver.lock = lockFile;
    driver.unlock = unlockFile;
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::copy(std::begin(map), std::end(map), driver.fl_map);
    return driver;
}

// Files opened only to read keep the library's own cache, and its metadata accumulator (see
// queryFeatures()): nothing of theirs is written out.
hid_t orderedAccessList() {
    static const hid_t accessList = [] {
        static const H5FD_class_t driver = makeDriverClass();
        driverId = H5FDregister(&driver);
        const hid_t list = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_driver(list, driverId, nullptr);
        return list;
    }();
    return accessList;
}

// For files opened to write: new files, and the records added to existing ones, in the format
// the order keeps whole, the earliest, which a 1.8 library reads too. Files opened to read keep
// the library's bounds, which read every format.
hid_t orderedWritingAccessList() {
    static const hid_t accessList = [] {
        const hid_t list = H5Pcopy(orderedAccessList());
        H5Pset_libver_bounds(list, H5F_LIBVER_EARLIEST, H5F_LIBVER_V18);
        // A write-out walks every record in the library's metadata cache, so the cache keeps
        // only what is in use: the records not used for an epoch of a thousand accesses leave
        // it (the symbol-table nodes of a group that grows by one name an exposure, say). A
        // write-out then costs the same in the ten-thousandth exposure as in the first. The
        // records of a closed object stay while they are used: evicting them at its close made
        // every lookup in a group read its whole heap again.
        H5AC_cache_config_t cache;
        cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
        H5Pget_mdc_config(list, &cache);
        cache.min_size = kMinimumCacheBytes;
        cache.epoch_length = 1000;
        cache.epochs_before_eviction = 1;
        cache.decr_mode = H5C_decr__age_out;
        H5Pset_mdc_config(list, &cache);
        return list;
    }();
    return accessList;
}

// The driver's state of an open file of this driver; null for any other.
FileState* orderedStateOf(hid_t file) {
    if (driverId == H5I_INVALID_HID) {
        return nullptr;
    }
    const hid_t accessList = H5Fget_access_plist(file);
    if (accessList < 0) {
        return nullptr;
    }
    const bool ours = H5Pget_driver(accessList) == driverId;
    H5Pclose(accessList);
    void* handle = nullptr;
    if (!ours || H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle) {
        return nullptr;
    }
    return &stateOf(static_cast<H5FD_t*>(handle));
}

}  // namespace

namespace HDF5Durability {

hid_t fileAccessList(bool toWrite) {
    if (!durable) {
        return H5P_DEFAULT;
    }
    return toWrite ? orderedWritingAccessList() : orderedAccessList();
}

void setEnabled(bool enabled) { durable = enabled; }

bool isEnabled() { return durable; }

std::string unverifiedRelease() {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned release = 0;
    H5get_libversion(&major, &minor, &release);
    if (major == HDF5WriteOrder::kVerifiedMajor && minor == HDF5WriteOrder::kVerifiedMinor &&
        release == HDF5WriteOrder::kVerifiedRelease) {
        return "";
    }
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}

WriteFailure FailureRecord::take() { return std::exchange(first, WriteFailure{}); }

hid_t accessListReportingTo(const std::shared_ptr<FailureRecord>& record, bool toWrite) {
    if (!durable) {
        return H5P_DEFAULT;
    }
    const hid_t list = H5Pcopy(fileAccessList(toWrite));
    if (list < 0 || H5Pset_driver(list, driverId, &record) < 0) {
        if (list >= 0) {
            H5Pclose(list);
        }
        return H5I_INVALID_HID;
    }
    return list;
}

std::shared_ptr<FailureRecord> recordOf(hid_t file) {
    FileState* state = orderedStateOf(file);
    return state ? state->record : nullptr;
}

bool nameNewFile(hid_t file) {
    FileState* state = orderedStateOf(file);
    return !state || giveName(*state) >= 0;
}

bool discardUnwritten(hid_t file) {
    FileState* state = orderedStateOf(file);
    if (!state) {
        return false;
    }
    state->discarding = true;
    return true;
}

std::string describe(const WriteFailure& failure) {
    if (failure.heldElsewhere) {
        return "another process has it open";
    }
    if (failure.notHDF5) {
        return "it is not an HDF5 file";
    }
    if (!failure.format.empty()) {
        return "it holds " + failure.format + ", which cannot be kept whole at every write";
    }
    return std::strerror(failure.error);
}

}  // namespace HDF5Durability
