#include "HDF5Durability.h"

#include <hdf5.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// What a write holds, as far as the order of the write-out needs to know.
enum class Kind {
    RawData,
    Superblock,
    GlobalHeap,
    LocalHeapPrefix,
    LocalHeapData,
    ObjectHeader,
    TreeNode,
    SymbolNode,
};

// A local heap's prefix (version 0, 8-byte lengths and addresses): "HEAP", version, 3 reserved
// bytes, size of the data block, offset of the first free block, address of the data block.
constexpr std::size_t kHeapPrefixBytes = 32;
constexpr std::size_t kHeapFreeListOffset = 16;
constexpr std::size_t kHeapDataAddressOffset = 24;
constexpr unsigned char kNoFreeBlock = 1;  // an offset that no free block can have
using HeapPrefix = std::array<unsigned char, kHeapPrefixBytes>;

bool startsWith(const unsigned char* bytes, std::size_t size, const char* signature) {
    return size >= 4 && std::memcmp(bytes, signature, 4) == 0;
}

bool isHeapPrefix(const std::vector<unsigned char>& bytes) {
    return bytes.size() == kHeapPrefixBytes && startsWith(bytes.data(), bytes.size(), "HEAP") &&
           bytes[4] == 0;
}

// What a whole write of the library holds.
Kind kindOf(H5FD_mem_t type, const unsigned char* bytes, std::size_t size) {
    switch (type) {
        case H5FD_MEM_DRAW:
            return Kind::RawData;
        case H5FD_MEM_SUPER:
            return Kind::Superblock;
        case H5FD_MEM_GHEAP:
            return Kind::GlobalHeap;
        case H5FD_MEM_LHEAP:
            return startsWith(bytes, size, "HEAP") ? Kind::LocalHeapPrefix : Kind::LocalHeapData;
        case H5FD_MEM_BTREE:
            return startsWith(bytes, size, "SNOD") ? Kind::SymbolNode : Kind::TreeNode;
        default:
            return Kind::ObjectHeader;
    }
}

// A write into the file as it stands on disk, held back until the write-out: the library's
// whole write, or the stretch of a local heap's data block that it changes.
struct HeldWrite {
    H5FD_mem_t type;
    Kind kind;
    std::vector<unsigned char> bytes;
};

// An object of the file's records that this driver wrote to disk, by its address.
struct WrittenObject {
    haddr_t end;
    Kind kind;
    HeapPrefix prefix;                 // a local heap prefix's bytes
    std::vector<unsigned char> bytes;  // a local heap data block's bytes, as on disk
};

struct FileState {
    int descriptor = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool writable = false;
    haddr_t endOfAllocation = 0;  // what the library has allocated (its EOA)
    haddr_t endOfFile = 0;        // the file's size, reservations included
    // The end of the file that the superblock on disk records: nothing on disk references space
    // beyond it. For a file opened as it was, its size stands in until the first write-out.
    haddr_t endOnDisk = 0;
    haddr_t sizeWhenOpened = 0;           // what lies below was written before this driver's time
    haddr_t superblockEnd = HADDR_UNDEF;  // EOA recorded by the superblock last written or held
    bool superblockWritten = false;       // a new file's superblock went to disk as it came
    haddr_t trimTo = HADDR_UNDEF;         // size the library asks for, set when the file closes
    bool reserving = true;                // posix_fallocate can reserve space on this filesystem
    // A write or reservation that failed spoils the change: the library is told that its writes
    // succeed, so that it keeps a state it can close, they are held and never written, and the
    // write-out reports the failure.
    bool spoiled = false;
    bool discarding = false;  // the file is being closed without keeping anything more
    std::string unnamedPath;  // where a new file is linked once it is whole
    // A new file made with its name, until its first write-out makes it whole: removed if it is
    // closed before, as a file without a name would be.
    std::string namedBeforeWhole;
    std::map<haddr_t, HeldWrite> held;         // by address, never overlapping
    std::map<haddr_t, WrittenObject> written;  // records written, never overlapping
    HDF5Durability::WriteFailure failure;
};

// The library's part comes first, as the library addresses the file through it.
struct DriverFile {
    H5FD_t library;
    FileState* state;
};

FileState& stateOf(const H5FD_t* file) { return *reinterpret_cast<const DriverFile*>(file)->state; }

// The first failure since the last file was opened: a failure while the library creates a file
// makes it close the file again, and its state with it.
HDF5Durability::WriteFailure failureSinceOpen;

void recordFailure(FileState& state, bool reserving, std::uint64_t bytes, int error) {
    if (!state.failure.happened) {
        state.failure = {true, reserving, bytes, error};
    }
    if (!failureSinceOpen.happened) {
        failureSinceOpen = state.failure;
    }
    state.spoiled = true;
}

herr_t fail(const char* function, H5E_major_t major, H5E_minor_t minor, const std::string& text) {
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, major, minor, "%s",
             text.c_str());
    return -1;
}

// Remembers what now lies on disk at [address, address + size), in place of anything written
// there before.
void remember(FileState& state, haddr_t address, Kind kind, const unsigned char* bytes,
              std::size_t size) {
    if (kind == Kind::RawData) {
        return;  // raw data and records never share space: the library keeps them apart
    }
    haddr_t end = address + size;
    std::vector<unsigned char> block;
    if (kind == Kind::LocalHeapData) {
        auto it = state.written.upper_bound(address);
        if (it != state.written.begin() && std::prev(it)->second.kind == Kind::LocalHeapData &&
            std::prev(it)->second.end > address) {
            // Written where it stands, whole or in part, perhaps grown: only its copy changes.
            --it;
            WrittenObject& known = it->second;
            const haddr_t start = it->first;
            if (end <= known.end) {
                std::copy(bytes, bytes + size,
                          known.bytes.begin() + static_cast<std::ptrdiff_t>(address - start));
                return;
            }
            block = std::move(known.bytes);
            block.resize(static_cast<std::size_t>(end - start));
            std::copy(bytes, bytes + size,
                      block.begin() + static_cast<std::ptrdiff_t>(address - start));
            address = start;
        } else {
            block.assign(bytes, bytes + size);
        }
    }
    auto first = state.written.lower_bound(address);
    if (first != state.written.begin() && std::prev(first)->second.end > address) {
        --first;
    }
    auto last = first;
    while (last != state.written.end() && last->first < end) {
        ++last;
    }
    state.written.erase(first, last);
    WrittenObject object{end, kind, {}, std::move(block)};
    if (kind == Kind::LocalHeapPrefix && size >= kHeapPrefixBytes) {
        std::copy(bytes, bytes + kHeapPrefixBytes, object.prefix.begin());
    }
    state.written.emplace(address, std::move(object));
}

// The stretch [first, last) of `after` that differs from `before`, where `after` is a heap data
// block rewritten where it stands (as long or longer); empty when nothing changed.
std::pair<std::size_t, std::size_t> changedStretch(const std::vector<unsigned char>& before,
                                                   const unsigned char* after, std::size_t size) {
    constexpr std::size_t kChunk = 256;
    const std::size_t common = before.size();
    std::size_t first = 0;
    while (first + kChunk <= common && std::memcmp(&before[first], after + first, kChunk) == 0) {
        first += kChunk;
    }
    while (first < common && before[first] == after[first]) {
        ++first;
    }
    if (first == size) {
        return {size, size};
    }
    std::size_t last = size;
    if (size == common) {
        while (last >= first + kChunk &&
               std::memcmp(&before[last - kChunk], after + last - kChunk, kChunk) == 0) {
            last -= kChunk;
        }
        while (last > first && before[last - 1] == after[last - 1]) {
            --last;
        }
    }
    return {first, last};
}

// ---- System calls -------------------------------------------------------------------------------

// Writes all bytes at `address`; the errno of a failure.
int writeAll(int descriptor, const unsigned char* bytes, std::size_t size, haddr_t address) {
    while (size > 0) {
        const ssize_t n = pwrite(descriptor, bytes, size, static_cast<off_t>(address));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        address += static_cast<haddr_t>(n);
    }
    return 0;
}

// Reads what is on disk; bytes past the end of the file read as zero. The errno of a failure.
int readAll(int descriptor, unsigned char* bytes, std::size_t size, haddr_t address) {
    while (size > 0) {
        const ssize_t n = pread(descriptor, bytes, size, static_cast<off_t>(address));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            std::memset(bytes, 0, size);
            return 0;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        address += static_cast<haddr_t>(n);
    }
    return 0;
}

bool isLackOfSpace(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

int reserve(int descriptor, haddr_t from, haddr_t to) {
    int error = 0;
    do {
        error =
            posix_fallocate(descriptor, static_cast<off_t>(from), static_cast<off_t>(to - from));
    } while (error == EINTR);
    return error;
}

// Space reserved beyond what the library asks for, so that the next changes need no reservation
// of their own; given back when the file is closed.
constexpr haddr_t kReserveAheadBytes = 64 * 1024;

// Reserves the file up to `end`. Only a lack of space refuses, and only once the exact space has
// been asked for: any other answer means that this filesystem reserves nothing, and the file grows
// as it is written.
int reserveUpTo(FileState& state, haddr_t end) {
    if (!state.reserving || end <= state.endOfFile) {
        return 0;
    }
    for (const haddr_t target : {end + kReserveAheadBytes, end}) {
        const int error = reserve(state.descriptor, state.endOfFile, target);
        if (error == 0) {
            state.endOfFile = target;
            return 0;
        }
        if (!isLackOfSpace(error)) {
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

// ---- The order of the write-out -----------------------------------------------------------------

// The ranks of the write-out. Whatever a write references is written before it, and what the
// file on disk still references is overwritten only after the write that stops referencing it:
// - raw data, and new objects in space that held nothing, before the superblock that records
//   the new end of the file;
// - global and local heaps before the object headers and symbol-table nodes that name their
//   contents; a heap's data block before its prefix;
// - new objects in space that held another object (the old data block of a heap that moved, say)
//   after the heap prefixes, which stop referencing it, and before what links them;
// - B-tree nodes, parents first, before the symbol-table nodes. A split node thus lists its
//   entries twice for the time between two writes, rather than lose some.
enum Rank {
    kRawData,
    kNewObject,
    kSuperblock,
    kGlobalHeap,
    kLocalHeapWithoutFreeList,  // see localHeapWithoutFreeList()
    kLocalHeapData,
    kLocalHeapPrefix,
    kRecycledLocalHeapData,          // a heap's data block moved into another object's space
    kLocalHeapPrefixOfRecycledData,  // the prefix of such a heap
    kRecycled,
    kObjectHeader,
    kTreeNode,
    kSymbolNode,
};

// Where a held write lands, as the file on disk stands.
enum class Origin {
    Nothing,      // space that holds no object: a new object
    SameObject,   // the object it changes
    OtherObject,  // space that holds another object, which the disk may still reference
};

// Space this driver never wrote holds no object, and space it wrote holds the object it wrote
// there; for space written before the file was opened, the disk tells.
Origin originOf(const FileState& state, haddr_t address, const HeldWrite& write) {
    const haddr_t end = address + write.bytes.size();
    auto it = state.written.upper_bound(address);
    if (it != state.written.begin() && std::prev(it)->second.end > address) {
        --it;
    }
    if (it != state.written.end() && it->first < end) {
        // A heap's data block is also written in part, from the stretch that changed.
        const bool sameStart =
            it->first == address || (write.kind == Kind::LocalHeapData && it->first < address);
        return sameStart && it->second.kind == write.kind ? Origin::SameObject
                                                          : Origin::OtherObject;
    }
    if (address >= state.sizeWhenOpened) {
        return Origin::Nothing;
    }
    std::vector<unsigned char> onDisk(write.bytes.size());
    if (readAll(state.descriptor, onDisk.data(), onDisk.size(), address) != 0) {
        return Origin::SameObject;
    }
    if (std::all_of(onDisk.begin(), onDisk.end(), [](unsigned char b) { return b == 0; })) {
        return Origin::Nothing;
    }
    if (write.kind == Kind::SymbolNode || write.kind == Kind::TreeNode) {
        const char* signature = write.kind == Kind::SymbolNode ? "SNOD" : "TREE";
        return startsWith(onDisk.data(), onDisk.size(), signature) ? Origin::SameObject
                                                                   : Origin::OtherObject;
    }
    return Origin::SameObject;
}

haddr_t heapDataAddressOf(const HeldWrite& prefix) {
    std::uint64_t address = 0;
    for (int k = 7; k >= 0; --k) {
        address = (address << 8) | prefix.bytes[kHeapDataAddressOffset + k];
    }
    return address;
}

// Rank of a held write, and within its rank the order (lower first).
std::pair<int, int> orderOf(const FileState& state, haddr_t address, const HeldWrite& write) {
    switch (write.kind) {
        case Kind::RawData:
            return {kRawData, 0};
        case Kind::Superblock:
            return {kSuperblock, 0};
        case Kind::GlobalHeap:
            return {kGlobalHeap, 0};
        case Kind::LocalHeapData:
            switch (originOf(state, address, write)) {
                case Origin::Nothing:
                    return {kNewObject, 0};
                case Origin::OtherObject:
                    return {kRecycledLocalHeapData, 0};
                case Origin::SameObject:
                    return {kLocalHeapData, 0};
            }
            break;
        case Kind::LocalHeapPrefix: {
            if (write.bytes.size() >= kHeapPrefixBytes) {
                const auto data = state.held.find(heapDataAddressOf(write));
                if (data != state.held.end() && data->second.kind == Kind::LocalHeapData &&
                    originOf(state, data->first, data->second) == Origin::OtherObject) {
                    return {kLocalHeapPrefixOfRecycledData, 0};
                }
            }
            return {kLocalHeapPrefix, 0};
        }
        case Kind::TreeNode:
        case Kind::SymbolNode:
        case Kind::ObjectHeader:
            break;
    }
    const int level = write.kind == Kind::TreeNode && write.bytes.size() > 5 ? write.bytes[5] : 0;
    switch (originOf(state, address, write)) {
        case Origin::Nothing:
            return {kNewObject, 0};
        case Origin::OtherObject:
            return {kRecycled, -level};
        case Origin::SameObject:
            break;
    }
    switch (write.kind) {
        case Kind::TreeNode:
            return {kTreeNode, -level};
        case Kind::SymbolNode:
            return {kSymbolNode, 0};
        default:
            return {kObjectHeader, 0};
    }
}

// A local heap whose data block is rewritten where it stands, apart from its prefix, changes its
// names and its free list in two writes, and a free list half written cannot be read. Its prefix
// on disk is therefore first written again with an empty free list: then whatever the data block
// holds, the heap reads, and the names that the symbol table references are unchanged. The new
// prefix, written after the data block, brings the free list back. Empty when no such write is
// needed.
std::vector<unsigned char> localHeapWithoutFreeList(const FileState& state, haddr_t address,
                                                    const HeldWrite& prefix) {
    if (!isHeapPrefix(prefix.bytes)) {
        return {};
    }
    const haddr_t dataAddress = heapDataAddressOf(prefix);
    const auto known = state.written.find(dataAddress);
    if (known == state.written.end() || known->second.kind != Kind::LocalHeapData) {
        return {};  // a data block that moved: the prefix switches to it in one write
    }
    auto data = state.held.lower_bound(dataAddress);
    if (data == state.held.end() || data->first >= known->second.end ||
        data->second.kind != Kind::LocalHeapData) {
        return {};
    }
    std::vector<unsigned char> onDisk(kHeapPrefixBytes);
    const auto prefixOnDisk = state.written.find(address);
    if (prefixOnDisk != state.written.end() && prefixOnDisk->second.kind == Kind::LocalHeapPrefix) {
        std::copy(prefixOnDisk->second.prefix.begin(), prefixOnDisk->second.prefix.end(),
                  onDisk.begin());
    } else if (readAll(state.descriptor, onDisk.data(), onDisk.size(), address) != 0) {
        return {};
    }
    if (!isHeapPrefix(onDisk)) {
        return {};
    }
    std::fill(onDisk.begin() + kHeapFreeListOffset, onDisk.begin() + kHeapDataAddressOffset, 0);
    onDisk[kHeapFreeListOffset] = kNoFreeBlock;
    return onDisk;
}

// Writes the held writes in their order. A failure stops there: what is on disk is then the file
// of an earlier write, as after a kill at that write.
herr_t writeOut(FileState& state) {
    if (state.discarding) {
        return 0;
    }
    if (state.spoiled) {
        return fail(__func__, H5E_VFL, H5E_WRITEERROR, "a write of this change failed");
    }
    // The superblock must not record an end beyond the file's size.
    if (state.superblockEnd != HADDR_UNDEF && state.endOfFile < state.superblockEnd) {
        if (const int error = resize(state, state.superblockEnd)) {
            recordFailure(state, false, state.superblockEnd - state.endOfFile, error);
            return fail(__func__, H5E_VFL, H5E_WRITEERROR, std::strerror(error));
        }
    }

    struct Step {
        std::pair<int, int> order;
        haddr_t address;
        H5FD_mem_t type;
        const std::vector<unsigned char>* bytes;
    };
    std::vector<Step> steps;
    std::vector<std::vector<unsigned char>> interimPrefixes;
    interimPrefixes.reserve(state.held.size());
    steps.reserve(2 * state.held.size());
    for (const auto& [address, write] : state.held) {
        const std::pair<int, int> order = orderOf(state, address, write);
        steps.push_back({order, address, write.type, &write.bytes});
        if (order.first == kLocalHeapPrefix) {
            std::vector<unsigned char> interim = localHeapWithoutFreeList(state, address, write);
            if (!interim.empty()) {
                interimPrefixes.push_back(std::move(interim));
                steps.push_back({{kLocalHeapWithoutFreeList, 0},
                                 address,
                                 H5FD_MEM_LHEAP,
                                 &interimPrefixes.back()});
            }
        }
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.order < b.order; });
    for (const Step& step : steps) {
        const std::vector<unsigned char>& bytes = *step.bytes;
        if (const int error =
                writeAll(state.descriptor, bytes.data(), bytes.size(), step.address)) {
            recordFailure(state, false, bytes.size(), error);
            return fail(__func__, H5E_VFL, H5E_WRITEERROR, std::strerror(error));
        }
        state.endOfFile = std::max(state.endOfFile, step.address + bytes.size());
        if (step.type == H5FD_MEM_SUPER) {
            state.endOnDisk = state.superblockEnd;
        }
    }
    for (const auto& [address, write] : state.held) {
        remember(state, address, write.kind, write.bytes.data(), write.bytes.size());
    }
    state.held.clear();
    // A new file made with its name (where the filesystem cannot make one without) is what its
    // superblock records from its first write-out on.
    if (state.superblockWritten && state.unnamedPath.empty()) {
        state.endOnDisk = state.superblockEnd;
        state.superblockWritten = false;
    }
    return 0;
}

// Links a new file under its name: from then on the file on disk is what it records.
herr_t giveName(FileState& state) {
    state.namedBeforeWhole.clear();
    if (state.unnamedPath.empty()) {
        return 0;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(state.descriptor);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, state.unnamedPath.c_str(), AT_SYMLINK_FOLLOW) !=
            0 &&
        linkat(state.descriptor, "", AT_FDCWD, state.unnamedPath.c_str(), AT_EMPTY_PATH) != 0) {
        const int error = errno;
        recordFailure(state, false, 0, error);
        return fail(__func__, H5E_VFL, H5E_CANTOPENFILE,
                    "cannot name the new file " + state.unnamedPath + ": " + std::strerror(error));
    }
    state.unnamedPath.clear();
    state.endOnDisk = state.superblockEnd == HADDR_UNDEF ? 0 : state.superblockEnd;
    return 0;
}

// Adds a held write; one that overlaps others is merged with them into one write, newest bytes
// last, which is written out in the rank of the newest.
void hold(FileState& state, H5FD_mem_t type, Kind kind, haddr_t address, const unsigned char* bytes,
          std::size_t size) {
    const haddr_t end = address + size;
    auto first = state.held.lower_bound(address);
    if (first != state.held.begin()) {
        auto before = std::prev(first);
        if (before->first + before->second.bytes.size() > address) {
            first = before;
        }
    }
    auto last = first;
    while (last != state.held.end() && last->first < end) {
        ++last;
    }
    if (first == last) {
        state.held.emplace(address,
                           HeldWrite{type, kind, std::vector<unsigned char>(bytes, bytes + size)});
        return;
    }
    const haddr_t start = std::min(address, first->first);
    const auto lastOverlapping = std::prev(last);
    const haddr_t stop =
        std::max(end, lastOverlapping->first + lastOverlapping->second.bytes.size());
    std::vector<unsigned char> merged(static_cast<std::size_t>(stop - start));
    for (auto it = first; it != last; ++it) {
        std::copy(it->second.bytes.begin(), it->second.bytes.end(),
                  merged.begin() + static_cast<std::ptrdiff_t>(it->first - start));
    }
    std::copy(bytes, bytes + size, merged.begin() + static_cast<std::ptrdiff_t>(address - start));
    state.held.erase(first, last);
    state.held.emplace(start, HeldWrite{type, kind, std::move(merged)});
}

// ---- The driver's operations --------------------------------------------------------------------

constexpr haddr_t kMaximumAddress = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;

hid_t driverId = H5I_INVALID_HID;

// A new file is made without a name: a file of that name appears whole, at its first write-out.
int openUnnamed(const char* name) {
    const std::string path(name);
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

H5FD_t* openFile(const char* name, unsigned flags, hid_t, haddr_t maxaddr) {
    if (!name || !*name || maxaddr == 0 || maxaddr > kMaximumAddress) {
        fail(__func__, H5E_ARGS, H5E_BADVALUE, "invalid file name or address range");
        return nullptr;
    }
    failureSinceOpen = {};
    int openFlags = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
    openFlags |= (flags & H5F_ACC_TRUNC) ? O_TRUNC : 0;
    openFlags |= (flags & H5F_ACC_CREAT) ? O_CREAT : 0;
    openFlags |= (flags & H5F_ACC_EXCL) ? O_EXCL : 0;

    auto state = std::make_unique<FileState>();
    struct stat status;
    const bool isNew = (flags & H5F_ACC_CREAT) && lstat(name, &status) != 0 && errno == ENOENT;
    if (isNew) {
        state->descriptor = openUnnamed(name);
        if (state->descriptor >= 0) {
            state->unnamedPath = name;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            const int error = errno;
            fail(__func__, H5E_FILE, H5E_CANTOPENFILE,
                 std::string("cannot create ") + name + ": " + std::strerror(error));
            return nullptr;
        }
    }
    if (state->descriptor < 0) {
        state->descriptor = open(name, openFlags | O_CLOEXEC, 0666);
        if (isNew && state->descriptor >= 0) {
            state->namedBeforeWhole = name;
        }
    }
    if (state->descriptor < 0) {
        const int error = errno;
        fail(__func__, H5E_FILE, H5E_CANTOPENFILE,
             std::string("cannot open ") + name + ": " + std::strerror(error));
        return nullptr;
    }
    if (fstat(state->descriptor, &status) != 0) {
        const int error = errno;
        close(state->descriptor);
        fail(__func__, H5E_FILE, H5E_BADFILE,
             std::string("cannot read the status of ") + name + ": " + std::strerror(error));
        return nullptr;
    }
    state->device = status.st_dev;
    state->inode = status.st_ino;
    state->writable = (flags & H5F_ACC_RDWR) != 0;
    state->endOfFile = static_cast<haddr_t>(status.st_size);
    state->endOnDisk = state->endOfFile;
    state->sizeWhenOpened = state->endOfFile;

    auto* file = new DriverFile{};
    file->state = state.release();
    return &file->library;
}

// Writes out what is held and names a new file; a file closed without keeping anything is cut
// back to its last write-out, any other to the end that the library asked for, so that no
// reservation outlives it.
herr_t closeFile(H5FD_t* file) {
    FileState* state = &stateOf(file);
    herr_t result = writeOut(*state);
    if (result >= 0 && !state->discarding) {
        result = giveName(*state);
    }
    if (state->writable && state->unnamedPath.empty()) {
        const haddr_t size = state->discarding || state->spoiled || state->trimTo == HADDR_UNDEF
                                 ? state->endOnDisk
                                 : std::max(state->trimTo, state->endOnDisk);
        if (size < state->endOfFile) {
            // Shrinking takes no space; a failure leaves only unused bytes at the end.
            (void)resize(*state, size);
        }
    }
    if (close(state->descriptor) != 0 && result >= 0) {
        result = fail(__func__, H5E_VFL, H5E_CANTCLOSEFILE, std::strerror(errno));
    }
    // Only the file this driver made: not one that took its name meanwhile.
    struct stat status;
    if (!state->namedBeforeWhole.empty() && lstat(state->namedBeforeWhole.c_str(), &status) == 0 &&
        status.st_dev == state->device && status.st_ino == state->inode) {
        unlink(state->namedBeforeWhole.c_str());
    }
    delete state;
    delete reinterpret_cast<DriverFile*>(file);
    return result;
}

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

// As HDF5's POSIX driver, but without the metadata accumulator, which would merge writes of
// different kinds into one.
herr_t queryFeatures(const H5FD_t*, unsigned long* flags) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
             H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
    return 0;
}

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

haddr_t getEndOfFile(const H5FD_t* file, H5FD_mem_t) { return stateOf(file).endOfFile; }

herr_t getHandle(H5FD_t* file, hid_t, void** handle) {
    *handle = file;
    return 0;
}

herr_t readFile(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t address, size_t size, void* buffer) {
    FileState& state = stateOf(file);
    if (address > kMaximumAddress || size > kMaximumAddress - address) {
        return fail(__func__, H5E_ARGS, H5E_OVERFLOW, "address overflow");
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (const int error = readAll(state.descriptor, bytes, size, address)) {
        return fail(__func__, H5E_IO, H5E_READERROR, std::strerror(error));
    }
    // What is held back is newer than the disk.
    const haddr_t end = address + size;
    auto it = state.held.lower_bound(address);
    if (it != state.held.begin()) {
        it = std::prev(it);
    }
    for (; it != state.held.end() && it->first < end; ++it) {
        const haddr_t heldEnd = it->first + it->second.bytes.size();
        const haddr_t from = std::max(address, it->first);
        const haddr_t to = std::min(end, heldEnd);
        if (from < to) {
            std::memcpy(bytes + (from - address), it->second.bytes.data() + (from - it->first),
                        static_cast<std::size_t>(to - from));
        }
    }
    return 0;
}

herr_t writeFile(H5FD_t* file, H5FD_mem_t type, hid_t, haddr_t address, size_t size,
                 const void* buffer) {
    FileState& state = stateOf(file);
    if (address > kMaximumAddress || size > kMaximumAddress - address) {
        return fail(__func__, H5E_ARGS, H5E_OVERFLOW, "address overflow");
    }
    if (state.discarding || size == 0) {
        return 0;
    }
    if (type == H5FD_MEM_SUPER) {
        state.superblockEnd = state.endOfAllocation;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const bool overlapsHeld = [&] {
        auto it = state.held.upper_bound(address + size - 1);
        if (it == state.held.begin()) {
            return false;
        }
        it = std::prev(it);
        return it->first + it->second.bytes.size() > address;
    }();
    const Kind kind = kindOf(type, bytes, size);
    if (address >= state.endOnDisk && !overlapsHeld && !state.spoiled) {
        // Nothing on disk can reference this space yet.
        const int error = writeAll(state.descriptor, bytes, size, address);
        if (error == 0) {
            state.endOfFile = std::max(state.endOfFile, address + size);
            remember(state, address, kind, bytes, size);
            state.superblockWritten = state.superblockWritten || kind == Kind::Superblock;
            return 0;
        }
        recordFailure(state, false, size, error);
    }
    if (kind == Kind::LocalHeapData && !overlapsHeld) {
        // A heap's data block, written whole by the library each time it gains a name: only
        // what changed is held.
        const auto known = state.written.find(address);
        if (known != state.written.end() && known->second.kind == Kind::LocalHeapData &&
            known->second.bytes.size() <= size) {
            const auto [first, last] = changedStretch(known->second.bytes, bytes, size);
            if (first < last) {
                hold(state, type, kind, address + first, bytes + first, last - first);
            }
            return 0;
        }
    }
    hold(state, type, kind, address, bytes, size);
    return 0;
}

herr_t flushFile(H5FD_t* file, hid_t, hbool_t) { return writeOut(stateOf(file)); }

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

herr_t unlockFile(H5FD_t* file) {
    if (flock(stateOf(file).descriptor, LOCK_UN) != 0 && errno != ENOSYS) {
        return fail(__func__, H5E_FILE, H5E_BADFILE,
                    "unable to unlock file: " + std::string(std::strerror(errno)));
    }
    return 0;
}

H5FD_class_t makeDriverClass() {
    H5FD_class_t driver{};
    driver.name = "korvan_ordered";
    driver.maxaddr = kMaximumAddress;
    driver.fc_degree = H5F_CLOSE_WEAK;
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

hid_t orderedAccessList() {
    static const hid_t accessList = [] {
        static const H5FD_class_t driver = makeDriverClass();
        driverId = H5FDregister(&driver);
        const hid_t list = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_driver(list, driverId, nullptr);
        // A write-out walks every record in the library's metadata cache, so the cache keeps
        // only what is in use: the records of a closed object leave it, and so do the records
        // not used for an epoch of a thousand accesses (the symbol-table nodes of a group that
        // grows by one name an exposure, say). A write-out then costs the same in the
        // ten-thousandth exposure as in the first.
        H5Pset_evict_on_close(list, 1);
        H5AC_cache_config_t cache;
        cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
        H5Pget_mdc_config(list, &cache);
        cache.min_size = 64 * 1024;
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

hid_t fileAccessList() { return durable ? orderedAccessList() : H5P_DEFAULT; }

void setEnabled(bool enabled) { durable = enabled; }

bool isEnabled() { return durable; }

WriteFailure takeWriteFailure(hid_t file) {
    FileState* state = orderedStateOf(file);
    if (!state) {
        return {};
    }
    return std::exchange(state->failure, WriteFailure{});
}

WriteFailure takeOpenFailure() { return std::exchange(failureSinceOpen, WriteFailure{}); }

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

std::string describe(const WriteFailure& failure) { return std::strerror(failure.error); }

}  // namespace HDF5Durability
