#include "HDF5WriteOrder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

namespace HDF5WriteOrder {

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// II.A, version 0: the version at byte 8, the sizes of offsets and lengths at bytes 13 and 14,
// the end of file address after the base, free-space and extension addresses.
constexpr std::size_t kSuperblockVersion = 8;
// The one version kept whole: a version 1 superblock's end of file address lies 4 bytes further.
constexpr unsigned char kKeptSuperblockVersion = 0;
constexpr std::size_t kSizeOfOffsets = 13;
constexpr std::size_t kSizeOfLengths = 14;
constexpr std::size_t kBaseAddress = 24;
constexpr std::size_t kEndOfFileAddress = 40;

// III.D: the offsets of a prefix's fields with 8-byte lengths and addresses.
constexpr std::size_t kHeapDataSize = 8;
constexpr std::size_t kHeapFreeList = 16;
constexpr std::size_t kHeapDataAddress = 24;
constexpr unsigned char kNoFreeBlock = 1;  // H5HL_FREE_NULL: an offset no free block can have

constexpr std::size_t kTreeNodeLevel = 5;  // III.A.1: after the signature and the node's type

std::uint64_t littleEndian(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int k = 7; k >= 0; --k) {
        value = (value << 8) | bytes[k];
    }
    return value;
}

void putLittleEndian(unsigned char* bytes, std::uint64_t value) {
    for (int k = 0; k < 8; ++k) {
        bytes[k] = static_cast<unsigned char>(value >> (8 * k));
    }
}

bool startsWith(const unsigned char* bytes, std::size_t size, const char* signature) {
    return size >= 4 && std::memcmp(bytes, signature, 4) == 0;
}

// The version byte after the signature of a local heap (III.D) and of a symbol-table node
// (III.B): the versions that HDF5 1.10 writes, and the only ones the order knows.
constexpr std::size_t kVersionAfterSignature = 4;
constexpr unsigned char kHeapVersion = 0;
constexpr unsigned char kSymbolNodeVersion = 1;

bool isHeapPrefix(const unsigned char* bytes, std::size_t size) {
    return size >= kHeapPrefixBytes && startsWith(bytes, size, "HEAP") &&
           bytes[kVersionAfterSignature] == kHeapVersion;
}

// III.E: the library writes a global heap collection whole, as raw data: "GCOL", version 1,
// 3 reserved bytes, then the collection's size. Raw data that happens to begin so is only
// written later, after the superblock and before the headers that could reference it.
bool isCollection(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t kCollectionVersion = 4;
    constexpr unsigned char kOnlyCollectionVersion = 1;  // the one version of III.E
    constexpr std::size_t kCollectionSize = 8;
    return size >= kCollectionSize + 8 && startsWith(bytes, size, "GCOL") &&
           bytes[kCollectionVersion] == kOnlyCollectionVersion &&
           littleEndian(bytes + kCollectionSize) == size;
}

// The structures of other formats that HDF5 1.10 may write, by signature.
struct Foreign {
    const char* signature;
    const char* what;
};
constexpr Foreign kForeign[] = {
    {"OHDR", "a version 2 object header"},
    {"OCHK", "a version 2 object header's continuation block"},
    {"BTHD", "a version 2 B-tree"},
    {"BTIN", "a version 2 B-tree"},
    {"BTLF", "a version 2 B-tree"},
    {"FRHP", "a fractal heap"},
    {"FHIB", "a fractal heap"},
    {"FHDB", "a fractal heap"},
    {"FSHD", "a free-space manager"},
    {"FSSE", "a free-space manager"},
    {"SMTB", "a shared object header message table"},
    {"SMLI", "a shared object header message table"},
    {"EAHD", "an extensible array"},
    {"EAIB", "an extensible array"},
    {"EASB", "an extensible array"},
    {"EADB", "an extensible array"},
    {"FAHD", "a fixed array"},
    {"FADB", "a fixed array"},
};

const char* foreignStructure(const unsigned char* bytes, std::size_t size) {
    for (const Foreign& foreign : kForeign) {
        if (startsWith(bytes, size, foreign.signature)) {
            return foreign.what;
        }
    }
    return nullptr;
}

}  // namespace

Classification classify(H5FD_mem_t type, const unsigned char* bytes, std::size_t size) {
    if (type == H5FD_MEM_DRAW || type == H5FD_MEM_GHEAP) {
        return {isCollection(bytes, size) ? Kind::GlobalHeap : Kind::RawData, ""};
    }
    if (const char* what = foreignStructure(bytes, size)) {
        return {Kind::Unknown, what};
    }
    switch (type) {
        case H5FD_MEM_SUPER: {
            std::string refusal = superblockRefusal(bytes, size);
            if (!refusal.empty()) {
                return {Kind::Unknown, std::move(refusal)};
            }
            return {Kind::Superblock, ""};
        }
        case H5FD_MEM_LHEAP:
            if (startsWith(bytes, size, "HEAP")) {
                return isHeapPrefix(bytes, size)
                           ? Classification{Kind::LocalHeapPrefix, ""}
                           : Classification{Kind::Unknown, "a local heap of another version"};
            }
            return {Kind::LocalHeapData, ""};
        case H5FD_MEM_BTREE:
            if (startsWith(bytes, size, "SNOD")) {
                return size > kVersionAfterSignature &&
                               bytes[kVersionAfterSignature] == kSymbolNodeVersion
                           ? Classification{Kind::SymbolNode, ""}
                           : Classification{Kind::Unknown,
                                            "a symbol-table node of another version"};
            }
            if (startsWith(bytes, size, "TREE")) {
                return {Kind::TreeNode, ""};
            }
            return {Kind::Unknown, "a B-tree node without a known signature"};
        case H5FD_MEM_OHDR:
        case H5FD_MEM_DEFAULT:
            return {Kind::ObjectHeader, ""};
        default:
            return {Kind::Unknown, "a record of an unknown kind"};
    }
}

bool isSuperblock(const unsigned char* bytes, std::size_t size) {
    return size >= sizeof kSignature && std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

std::string superblockRefusal(const unsigned char* bytes, std::size_t size) {
    if (size < kSuperblockBytes || !isSuperblock(bytes, size)) {
        return "";
    }
    if (bytes[kSuperblockVersion] != kKeptSuperblockVersion) {
        return "a version " + std::to_string(bytes[kSuperblockVersion]) + " superblock";
    }
    if (bytes[kSizeOfOffsets] != sizeof(Address) || bytes[kSizeOfLengths] != sizeof(Address)) {
        return std::to_string(bytes[kSizeOfOffsets]) + "-byte addresses and " +
               std::to_string(bytes[kSizeOfLengths]) + "-byte lengths";
    }
    if (littleEndian(bytes + kBaseAddress) != 0) {
        return "a base address other than 0";
    }
    return "";
}

Address endOfAddresses(const unsigned char* superblock) {
    return littleEndian(superblock + kEndOfFileAddress);
}

namespace {

// Forgets the records that overlap [address, end).
void forgetOverlapping(std::map<Address, WrittenObject>& written, Address address, Address end) {
    auto first = written.lower_bound(address);
    if (first != written.begin() && std::prev(first)->second.end > address) {
        --first;
    }
    auto last = first;
    while (last != written.end() && last->first < end) {
        ++last;
    }
    written.erase(first, last);
}

}  // namespace

void Disk::remember(Address address, Kind kind, const unsigned char* bytes, std::size_t size) {
    Address end = address + size;
    if (kind == Kind::RawData) {
        // Raw data's bytes are not kept; a record whose space it took is gone.
        forgetOverlapping(written, address, end);
        return;
    }
    std::vector<unsigned char> block;
    if (kind == Kind::LocalHeapData) {
        auto it = written.upper_bound(address);
        if (it != written.begin() && std::prev(it)->second.kind == Kind::LocalHeapData &&
            std::prev(it)->second.end > address) {
            // Written where it stands, whole or in part, perhaps grown: only its copy changes.
            --it;
            WrittenObject& known = it->second;
            const Address start = it->first;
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
    } else {
        block.assign(bytes, bytes + size);  // for the undo of a write-out, and a tree's switch
    }
    forgetOverlapping(written, address, end);
    WrittenObject object{end, kind, {}, std::move(block), writeOuts};
    if (kind != Kind::LocalHeapData) {
        recent.emplace_back(writeOuts, address);
    }
    if (kind == Kind::LocalHeapPrefix && size >= kHeapPrefixBytes) {
        std::copy(bytes, bytes + kHeapPrefixBytes, object.prefix.begin());
    }
    written.emplace(address, std::move(object));
}

void hold(std::map<Address, HeldWrite>& held, H5FD_mem_t type, Kind kind, Address address,
          const unsigned char* bytes, std::size_t size) {
    const Address end = address + size;
    auto first = held.lower_bound(address);
    if (first != held.begin()) {
        auto before = std::prev(first);
        if (before->first + before->second.bytes.size() > address) {
            first = before;
        }
    }
    auto last = first;
    while (last != held.end() && last->first < end) {
        ++last;
    }
    if (first == last) {
        held.emplace(address,
                     HeldWrite{type, kind, std::vector<unsigned char>(bytes, bytes + size)});
        return;
    }
    const Address start = std::min(address, first->first);
    const auto lastOverlapping = std::prev(last);
    const Address stop =
        std::max(end, lastOverlapping->first + lastOverlapping->second.bytes.size());
    std::vector<unsigned char> merged(static_cast<std::size_t>(stop - start));
    for (auto it = first; it != last; ++it) {
        std::copy(it->second.bytes.begin(), it->second.bytes.end(),
                  merged.begin() + static_cast<std::ptrdiff_t>(it->first - start));
    }
    std::copy(bytes, bytes + size, merged.begin() + static_cast<std::ptrdiff_t>(address - start));
    held.erase(first, last);
    held.emplace(start, HeldWrite{type, kind, std::move(merged)});
}

void Disk::forgetOldBytes() {
    // The records rewritten in place, a group's header and the last nodes of its tree, are
    // rewritten in nearly every write-out, well within 64; what 64 write-outs wrote is little
    // beside the file.
    constexpr std::uint64_t kKeptWriteOuts = 64;
    ++writeOuts;
    while (!recent.empty() && recent.front().first + kKeptWriteOuts < writeOuts) {
        const auto known = written.find(recent.front().second);
        if (known != written.end() && known->second.kind != Kind::LocalHeapData &&
            known->second.writtenOut == recent.front().first) {
            std::vector<unsigned char>().swap(known->second.bytes);
        }
        recent.pop_front();
    }
}

bool Disk::readRecord(Address address, std::size_t size, unsigned char* bytes) const {
    auto known = written.upper_bound(address);
    if (known != written.begin()) {
        --known;
        // The record itself, or a stretch of a heap's data block, which is kept whole.
        const std::vector<unsigned char>& kept = known->second.bytes;
        const Address offset = address - known->first;
        const bool whole = known->first == address && kept.size() == size;
        const bool stretch = known->second.kind == Kind::LocalHeapData &&
                             known->first + kept.size() >= address + size &&
                             known->second.end == known->first + kept.size();
        if (whole || stretch) {
            std::copy(kept.begin() + static_cast<std::ptrdiff_t>(offset),
                      kept.begin() + static_cast<std::ptrdiff_t>(offset + size), bytes);
            return true;
        }
    }
    return read(address, size, bytes);
}

Disk::Disk(Reader read, Address recordedEnd)
    : reader(std::move(read)), recorded(recordedEnd), unreferenced(recordedEnd) {}

// The smallest user block; the others are its multiples by powers of two (II.A).
constexpr Address kSmallestUserBlock = 512;

bool Disk::holdsSignature(Address size) const {
    unsigned char bytes[sizeof kSignature];
    for (Address address = 0; address + sizeof bytes <= size;
         address = address ? 2 * address : kSmallestUserBlock) {
        if (read(address, sizeof bytes, bytes) && isSuperblock(bytes, sizeof bytes)) {
            return true;
        }
    }
    return false;
}

bool Disk::hasUserBlock(Address size) const {
    unsigned char bytes[kSuperblockBytes];
    for (Address address = kSmallestUserBlock; address + sizeof bytes <= size; address *= 2) {
        if (read(address, sizeof bytes, bytes) && isSuperblock(bytes, sizeof bytes)) {
            return true;
        }
    }
    return false;
}

std::string Disk::openToWrite(Address size, bool& superblockAtStart) {
    unsigned char superblock[kSuperblockBytes] = {};
    std::string refusal = read(0, sizeof superblock, superblock)
                              ? superblockRefusal(superblock, sizeof superblock)
                              : "";
    if (refusal.empty() && !isSuperblock(superblock, sizeof superblock) && hasUserBlock(size)) {
        refusal = "a user block before its superblock";
    }
    if (!refusal.empty()) {
        return refusal;
    }
    superblockAtStart = isSuperblock(superblock, sizeof superblock);
    // Nothing on disk references space beyond the end its superblock records.
    recorded = std::min(endOfAddresses(superblock), size);
    unreferenced = recorded;
    return "";
}

bool Disk::overlapsHeld(Address address, std::size_t size) const {
    auto it = held.upper_bound(address + size - 1);
    if (it == held.begin()) {
        return false;
    }
    it = std::prev(it);
    return it->first + it->second.bytes.size() > address;
}

Disk::Decision Disk::decide(H5FD_mem_t type, Address address, const unsigned char* bytes,
                            std::size_t size, Address endOfAllocation) {
    if (type == H5FD_MEM_SUPER) {
        superblockEnd = endOfAllocation;
    }
    Classification classified = classify(type, bytes, size);
    if (classified.kind == Kind::Unknown) {
        return {Action::Refuse, classified.kind, std::move(classified.refusal)};
    }
    const bool now = address >= unreferenced && !overlapsHeld(address, size);
    return {now ? Action::WriteNow : Action::Hold, classified.kind, ""};
}

void Disk::hold(H5FD_mem_t type, Kind kind, Address address, const unsigned char* bytes,
                std::size_t size, bool whole) {
    if (kind == Kind::LocalHeapData && !whole && !overlapsHeld(address, size)) {
        // The block as this process wrote it, or, for a block written before, as the disk has it.
        const auto known = written.find(address);
        const std::vector<unsigned char>* before = nullptr;
        std::vector<unsigned char> onDisk;
        if (known != written.end() && known->second.kind == Kind::LocalHeapData &&
            known->second.bytes.size() <= size) {
            before = &known->second.bytes;
        } else if (known == written.end() && address + size <= unreferenced) {
            onDisk.resize(size);
            if (read(address, size, onDisk.data())) {
                before = &onDisk;
            }
        }
        if (before) {
            const auto [first, last] = changedStretch(*before, bytes, size);
            if (first < last) {
                HDF5WriteOrder::hold(held, type, kind, address + first, bytes + first,
                                     last - first);
            }
            return;
        }
    }
    HDF5WriteOrder::hold(held, type, kind, address, bytes, size);
}

void Disk::overlayHeld(Address address, std::size_t size, unsigned char* bytes) const {
    const Address end = address + size;
    auto it = held.lower_bound(address);
    if (it != held.begin()) {
        it = std::prev(it);
    }
    for (; it != held.end() && it->first < end; ++it) {
        const Address heldEnd = it->first + it->second.bytes.size();
        const Address from = std::max(address, it->first);
        const Address to = std::min(end, heldEnd);
        if (from < to) {
            std::memcpy(bytes + (from - address), it->second.bytes.data() + (from - it->first),
                        static_cast<std::size_t>(to - from));
        }
    }
}

Address Disk::endToRecord() const { return superblockEnd == kNoEnd ? 0 : superblockEnd; }

Plan Disk::planWriteOut(Address scratch) {
    start = {recorded, unreferenced};
    return order(held, *this, scratch);
}

void Disk::stepWritten(const Step& step) {
    if (step.type == H5FD_MEM_SUPER) {
        recorded = endOfAddresses(step.bytes->data());
        unreferenced = recorded;
    }
}

void Disk::writtenOut(const Plan& plan) {
    if (plan.scratchEnd != 0) {
        // Nothing references the scratch space any more.
        unreferenced = superblockEnd != kNoEnd ? superblockEnd : start.unreferenced;
    }
    for (const auto& [address, write] : held) {
        remember(address, write.kind, write.bytes.data(), write.bytes.size());
    }
    held.clear();
    forgetOldBytes();
}

void Disk::writeOutFailed(const Plan& plan, std::size_t begun, bool undone) {
    if (undone) {
        recorded = start.recorded;
        unreferenced = start.unreferenced;
        return;
    }
    // The superblock on disk may record any end that a step begun wrote, whole or in part: the
    // file is never cut below the largest.
    for (std::size_t j = 0; j < begun; ++j) {
        if (plan.steps[j].type == H5FD_MEM_SUPER) {
            recorded = std::max(recorded, endOfAddresses(plan.steps[j].bytes->data()));
        }
    }
    recorded = std::max(recorded, start.recorded);
    unreferenced = std::max(unreferenced, recorded);
}

void Disk::named() { unreferenced = endToRecord(); }

std::pair<std::size_t, std::size_t> changedStretch(const std::vector<unsigned char>& before,
                                                   const unsigned char* after, std::size_t size) {
    // Compared by memcmp a chunk at a time, then byte by byte: a block of tens of kilobytes
    // that gains one name is compared at memcmp's speed.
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

namespace {

// The ranks of the write-out. Whatever a write references is written before it, and what the
// file on disk still references is overwritten only after the write that stops referencing it:
// - raw data, and new objects in space that holds nothing, before the superblock that records
//   the new end of the file;
// - a global heap collection rewritten where it stands after that superblock, as it may have
//   grown past the end the disk records, and before the headers whose attributes reference its
//   new objects; one that loses objects after everything that stops referencing them;
// - a group's B-tree whose nodes gain children (a node split) is first switched, in one write of
//   its topmost such node, to copies of its nodes as they are on disk, made in scratch space:
//   its nodes can then be rewritten, none referenced, and the topmost node's own write, last of
//   all, switches the group to them. A split node would otherwise list the entries it gave to
//   its new sibling twice (or lose them) for the time between two writes;
// - a local heap's data block before its prefix; a heap whose data block is rewritten where it
//   stands first keeps of its free list only one block that the change leaves alone (see
//   interimPrefix() and interimFreeBlock());
// - a heap's data block that moved into space the disk may still reference (another heap's old
//   data block) after the prefixes that stop referencing it, and its prefix after it;
// - other new objects in such space after that, and before what links them;
// - an object header's new continuation chunks before the chunks that reference them, whatever
//   the disk held in their space, the deepest first;
// - object headers, then B-tree nodes, parents first, then the symbol-table nodes.
enum Rank {
    kRawData,
    kNewObject,
    kSuperblock,
    kGlobalHeap,
    kTreeOnDiskCopies,
    kLocalHeapInterimFreeBlock,
    kLocalHeapInterimPrefix,
    kLocalHeapData,
    kLocalHeapPrefix,
    kLocalHeapFreeBlockRestored,
    kRecycledLocalHeapData,
    kLocalHeapPrefixOfRecycledData,
    kRecycled,
    kNewHeaderChunk,
    kObjectHeader,
    kTreeNode,
    kSymbolNode,
    kTreeSwitch,
    kGlobalHeapWithoutObjects,
};

// Where a held write lands, as the file on disk stands.
enum class Origin {
    Nothing,      // space that holds no record: a new object
    SameObject,   // the record it changes
    OtherObject,  // space that holds another record, which the disk may still reference
};

// Space this process wrote holds the record it wrote there. Space below the disk's end that it
// did not write holds what the library read from it: the disk tells by its signature (a version
// 1 object header has none; see newlyReferencedChunks() for its chunks).
Origin originOf(const Disk& disk, Address address, const HeldWrite& write) {
    const Address end = address + write.bytes.size();
    auto it = disk.records().upper_bound(address);
    if (it != disk.records().begin() && std::prev(it)->second.end > address) {
        --it;
    }
    if (it != disk.records().end() && it->first < end) {
        return it->first == address && it->second.kind == write.kind ? Origin::SameObject
                                                                     : Origin::OtherObject;
    }
    if (address >= disk.unreferencedFrom()) {
        return Origin::Nothing;
    }
    std::vector<unsigned char> onDisk(write.bytes.size());
    if (!disk.read(address, onDisk.size(), onDisk.data())) {
        return Origin::OtherObject;
    }
    if (std::all_of(onDisk.begin(), onDisk.end(), [](unsigned char b) { return b == 0; })) {
        return Origin::Nothing;
    }
    const char* signature = write.kind == Kind::SymbolNode   ? "SNOD"
                            : write.kind == Kind::TreeNode   ? "TREE"
                            : write.kind == Kind::GlobalHeap ? "GCOL"
                                                             : nullptr;
    if (signature) {
        return startsWith(onDisk.data(), onDisk.size(), signature) ? Origin::SameObject
                                                                   : Origin::OtherObject;
    }
    return Origin::SameObject;
}

// The prefix on disk at `address`, as written or read; false where there is none (a new heap).
bool prefixOnDisk(const Disk& disk, Address address, HeapPrefix& prefix) {
    const auto known = disk.records().find(address);
    if (known != disk.records().end()) {
        prefix = known->second.prefix;
        return known->second.kind == Kind::LocalHeapPrefix;
    }
    if (address >= disk.unreferencedFrom() || !disk.read(address, prefix.size(), prefix.data())) {
        return false;
    }
    return isHeapPrefix(prefix.data(), prefix.size());
}

// A heap whose prefix is held: where its data block is and where the disk has it.
struct HeldHeap {
    Address prefix;
    Address data;
    Address dataEnd;
    bool inPlace;       // the data block stays where the disk has it
    HeapPrefix onDisk;  // valid when inPlace
    bool dataHeld = false;
    // The stretch of the data block that a write of the prefix and its block together changes:
    // its offset in the block and its bytes (see splitCombinedHeaps()).
    std::uint64_t combinedAt = 0;
    const std::vector<unsigned char>* combined = nullptr;
};

std::vector<HeldHeap> heldHeaps(const std::map<Address, HeldWrite>& held, const Disk& disk) {
    std::vector<HeldHeap> heaps;
    for (const auto& [address, write] : held) {
        if (write.kind != Kind::LocalHeapPrefix) {
            continue;
        }
        HeldHeap heap{address, littleEndian(&write.bytes[kHeapDataAddress]), 0, false, {}};
        heap.dataEnd = heap.data + littleEndian(&write.bytes[kHeapDataSize]);
        heap.inPlace = prefixOnDisk(disk, address, heap.onDisk) &&
                       littleEndian(&heap.onDisk[kHeapDataAddress]) == heap.data;
        if (heap.inPlace) {
            heap.dataEnd =
                std::max(heap.dataEnd, heap.data + littleEndian(&heap.onDisk[kHeapDataSize]));
        }
        heaps.push_back(heap);
    }
    return heaps;
}

HeldHeap* heapOfData(std::vector<HeldHeap>& heaps, Address address) {
    for (HeldHeap& heap : heaps) {
        if (heap.data <= address && address < heap.dataEnd) {
            return &heap;
        }
    }
    return nullptr;
}

// The prefix on disk of a heap whose data block is rewritten in place, with a free list of
// one block at `freeBlock`, or of none (kNoFreeBlock). The names and the free list change in
// two writes, and a free list half written cannot be read: with this prefix written first,
// whatever the data block holds, the heap reads, and the names that the symbol table references
// are unchanged. The new prefix, written after the data block, brings the free list back.
std::vector<unsigned char> interimPrefix(const HeldHeap& heap, std::uint64_t freeBlock) {
    std::vector<unsigned char> prefix(heap.onDisk.begin(), heap.onDisk.end());
    putLittleEndian(&prefix[kHeapFreeList], freeBlock);
    return prefix;
}

// III.D: a free block of a heap's data block begins with the offset of the next free block and
// its own size, 8 bytes each; free blocks and names are aligned to 8 bytes in the block.
constexpr std::size_t kFreeBlockHeaderBytes = 16;
constexpr std::uint64_t kHeapAlignment = 8;

using Stretch = std::pair<std::uint64_t, std::uint64_t>;  // [first, last) in a data block

// The writes into a heap's data block: each one's offset in the block and its bytes.
using BlockWrites = std::vector<std::pair<std::uint64_t, const std::vector<unsigned char>*>>;

// A heap's data block as the disk has it, or with the held writes over it, read a few bytes at a
// time: the free list is all that is read of it, and a group's heap of 16,000 names is a quarter
// of a megabyte, which each write-out would otherwise copy twice.
class HeapBlockBytes {
public:
    // The block on disk, of `size` bytes.
    HeapBlockBytes(const Disk& disk, Address data, std::uint64_t size)
        : disk(disk), data(data), onDisk(size), length(size) {}
    // The block on disk, of `onDisk` bytes there, as `size` bytes with the writes into it
    // written over it; what lies beyond the block on disk is zero.
    HeapBlockBytes(const Disk& disk, Address data, std::uint64_t onDisk, std::uint64_t size,
                   const BlockWrites* writes)
        : disk(disk), data(data), onDisk(onDisk), length(size), writes(writes) {}

    std::uint64_t size() const { return length; }

    // [offset, offset + count), within the block; false where the disk cannot be read.
    bool read(std::uint64_t offset, std::size_t count, unsigned char* bytes) const {
        const std::uint64_t stop = offset + count;
        std::fill(bytes, bytes + count, 0);
        if (offset < onDisk &&
            !disk.readRecord(data + offset, static_cast<std::size_t>(std::min(stop, onDisk) - offset),
                             bytes)) {
            return false;
        }
        if (!writes) {
            return true;
        }
        for (const auto& [at, written] : *writes) {
            const std::uint64_t first = std::max<std::uint64_t>(at, offset);
            const std::uint64_t last =
                std::min<std::uint64_t>({at + written->size(), stop, length});
            if (first < last) {
                std::copy_n(written->begin() + static_cast<std::ptrdiff_t>(first - at),
                            last - first, bytes + (first - offset));
            }
        }
        return true;
    }

private:
    const Disk& disk;
    Address data;
    std::uint64_t onDisk;
    std::uint64_t length;
    const BlockWrites* writes = nullptr;
};

// The space of the free blocks of the list that starts at `head` in `block`, without their
// headers: the bytes that the heap reads nothing from. Empty where the list cannot be read.
std::vector<Stretch> freeInteriors(const HeapBlockBytes& block, std::uint64_t head) {
    std::vector<Stretch> interiors;
    unsigned char header[kFreeBlockHeaderBytes];
    while (head != kNoFreeBlock) {
        if (head % kHeapAlignment != 0 || head + kFreeBlockHeaderBytes > block.size() ||
            interiors.size() > block.size() / kFreeBlockHeaderBytes ||
            !block.read(head, sizeof header, header)) {
            return {};
        }
        const std::uint64_t next = littleEndian(&header[0]);
        const std::uint64_t size = littleEndian(&header[sizeof(Address)]);
        if (size < kFreeBlockHeaderBytes || size > block.size() - head) {
            return {};
        }
        interiors.emplace_back(head + kFreeBlockHeaderBytes, head + size);
        head = next;
    }
    std::sort(interiors.begin(), interiors.end());
    return interiors;
}

// The stretches of `a` that also lie in `b`, both sorted and apart.
std::vector<Stretch> intersection(const std::vector<Stretch>& a, const std::vector<Stretch>& b) {
    std::vector<Stretch> both;
    for (const Stretch& x : a) {
        for (const Stretch& y : b) {
            const std::uint64_t first = std::max(x.first, y.first);
            const std::uint64_t last = std::min(x.second, y.second);
            if (first < last) {
                both.emplace_back(first, last);
            }
        }
    }
    return both;
}

// The bytes in which two little-endian offsets differ, by position.
std::vector<std::size_t> bytesThatDiffer(std::uint64_t a, std::uint64_t b) {
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < sizeof(Address); ++k) {
        if (((a ^ b) >> (8 * k)) & 0xff) {
            positions.push_back(k);
        }
    }
    return positions;
}

std::size_t differingBytes(std::uint64_t a, std::uint64_t b) { return bytesThatDiffer(a, b).size(); }

// The order in which to write, one at a time, the bytes in which a heap's free-list head
// changes from `from` to `to`, so that every head between is one of `whole` (heads of whole
// free blocks, or of none): a write of one byte is never torn. False where one write does,
// the heads differing in one byte at most (a cut then leaves the one or the other), and where
// no order does; then the head is written in one write.
bool byteOrderThroughWholeHeads(std::uint64_t from, std::uint64_t to,
                                const std::set<std::uint64_t>& whole,
                                std::vector<std::size_t>& order) {
    order = bytesThatDiffer(from, to);
    constexpr std::size_t kMostBytesOrdered = 4;  // 24 orders at most
    if (order.size() <= 1 || order.size() > kMostBytesOrdered) {
        return false;
    }
    do {
        std::uint64_t between = from;
        bool safe = true;
        for (const std::size_t k : order) {
            const std::uint64_t mask = std::uint64_t{0xff} << (8 * k);
            between = (between & ~mask) | (to & mask);
            safe = safe && whole.count(between);
        }
        if (safe) {
            return true;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    return false;
}

// The free block that a heap rewritten in place keeps while its data block changes: the longest
// stretch that is free space, header aside, both in the block on disk and in the new block, and
// that the change leaves alone, preferring one whose offset differs from the old head's in one
// byte; its header goes into free space that nothing reads, and the block's own bytes go back
// there once the new prefix is written (`restored`), so that the disk holds the block as
// remembered. A stop then loses the heap's other free space, no more than the change takes,
// where a heap without a free list would have the next run's library double its data block.
// False where there is none.
bool interimFreeBlock(const HeldHeap& heap, const HeapPrefix& held, const BlockWrites& writes,
                      const Disk& disk, Stretch& freeBlock, std::vector<unsigned char>& restored) {
    const HeapBlockBytes before(disk, heap.data, littleEndian(&heap.onDisk[kHeapDataSize]));
    const HeapBlockBytes after(disk, heap.data, before.size(), littleEndian(&held[kHeapDataSize]),
                               &writes);
    std::vector<Stretch> changed;
    for (const auto& [first, bytes] : writes) {
        changed.emplace_back(first, first + bytes->size());
    }
    const std::uint64_t oldHead = littleEndian(&heap.onDisk[kHeapFreeList]);
    bool oneByte = false;  // whether freeBlock differs from the old head in one byte only
    const std::vector<Stretch> free =
        intersection(freeInteriors(before, littleEndian(&heap.onDisk[kHeapFreeList])),
                     freeInteriors(after, littleEndian(&held[kHeapFreeList])));
    bool found = false;
    for (Stretch stretch : free) {
        // What the change leaves alone of the stretch, piece by piece.
        std::uint64_t from = stretch.first;
        while (from < stretch.second) {
            std::uint64_t to = stretch.second;
            for (const Stretch& c : changed) {
                if (c.second > from && c.first < to) {
                    if (c.first <= from) {
                        from = c.second;
                    } else {
                        to = c.first;
                    }
                }
            }
            if (from >= to) {
                break;
            }
            const std::uint64_t start =
                (from + kHeapAlignment - 1) / kHeapAlignment * kHeapAlignment;
            const std::uint64_t last =
                to > start ? start + (to - start) / kHeapAlignment * kHeapAlignment : start;
            // From its start, or from where its offset shares all but the low byte with the old
            // head's: the interim prefix's write then changes one byte, which no cut can tear.
            const std::uint64_t page = oldHead & ~std::uint64_t{0xff};
            for (const std::uint64_t first : {start, std::max(start, page)}) {
                if (last < first + kFreeBlockHeaderBytes) {
                    continue;
                }
                const bool one = differingBytes(first, oldHead) <= 1;
                if (!found || std::make_pair(one, last - first) >
                                  std::make_pair(oneByte, freeBlock.second - freeBlock.first)) {
                    freeBlock = {first, last};
                    oneByte = one;
                    found = true;
                }
            }
            from = to;
        }
    }
    if (found) {
        restored.resize(kFreeBlockHeaderBytes);
        found = after.read(freeBlock.first, restored.size(), restored.data());
    }
    return found;
}

// III.A.1, a group's node (type 0) with 8-byte keys and addresses: the number of entries after
// the signature, type and level, then after both siblings' addresses key 0, child 0, key 1, ...
constexpr std::size_t kTreeEntriesUsed = 6;
constexpr std::size_t kTreeFirstChild = 32;
constexpr std::size_t kTreeEntryBytes = 16;
constexpr std::size_t kTreeNodeType = 4;  // after the signature
constexpr unsigned char kGroupTree = 0;   // the node type of a group's tree; 1 is a chunk index

// Where each child of a group's B-tree node is written; false for another node.
bool childSlots(const std::vector<unsigned char>& node, std::vector<std::size_t>& slots) {
    slots.clear();
    if (node.size() < kTreeFirstChild || !startsWith(node.data(), node.size(), "TREE") ||
        node[kTreeNodeType] != kGroupTree) {
        return false;
    }
    const std::size_t entries = node[kTreeEntriesUsed] | (node[kTreeEntriesUsed + 1] << 8);
    for (std::size_t k = 0; k < entries; ++k) {
        const std::size_t slot = kTreeFirstChild + k * kTreeEntryBytes;
        if (slot + sizeof(Address) > node.size()) {
            return false;
        }
        slots.push_back(slot);
    }
    return true;
}

std::vector<Address> childrenOf(const std::vector<unsigned char>& node) {
    std::vector<std::size_t> slots;
    std::vector<Address> children;
    if (childSlots(node, slots)) {
        for (const std::size_t slot : slots) {
            children.push_back(littleEndian(&node[slot]));
        }
    }
    return children;
}

// IV.A.1.a and IV.A.2: a version 1 object header's prefix of 16 bytes (version 1, a reserved
// byte, the number of messages, the reference count, the size of the first chunk's messages and
// 4 bytes that align them), and in each chunk messages of a type (2 bytes), a size (2), flags and
// 3 reserved bytes, then the message's bytes. A continuation message (type 16) holds the address
// and the length of the next chunk.
constexpr std::size_t kHeaderPrefixBytes = 16;
// The first chunk's first two bytes: the version, which HDF5 1.10 writes with the earliest format
// bounds, and the reserved byte, 0.
constexpr unsigned char kHeaderVersion = 1;
constexpr unsigned char kHeaderReserved = 0;
constexpr std::size_t kHeaderChunkSize = 8;
constexpr std::size_t kMessageHeaderBytes = 8;
constexpr unsigned kContinuationMessage = 0x10;

unsigned littleEndian16(const unsigned char* bytes) { return bytes[0] | (bytes[1] << 8); }

std::uint32_t littleEndian32(const unsigned char* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// The chunks (address, length) that the continuation messages of one chunk of a version 1
// object header reference: the first chunk with its prefix, or a continuation chunk. False if
// the bytes are neither (their messages do not fill them exactly).
bool continuationsOf(const std::vector<unsigned char>& chunk,
                     std::set<std::pair<Address, Address>>& continuations) {
    const std::size_t size = chunk.size();
    const bool first = size >= kHeaderPrefixBytes && chunk[0] == kHeaderVersion &&
                       chunk[1] == kHeaderReserved &&
                       littleEndian32(&chunk[kHeaderChunkSize]) + kHeaderPrefixBytes == size;
    for (std::size_t start : {first ? kHeaderPrefixBytes : 0, std::size_t{0}}) {
        continuations.clear();
        std::size_t at = start;
        while (at + kMessageHeaderBytes <= size) {
            const unsigned type = littleEndian16(&chunk[at]);
            const std::size_t length = littleEndian16(&chunk[at + 2]);
            const std::size_t body = at + kMessageHeaderBytes;
            if (body + length > size) {
                break;
            }
            if (type == kContinuationMessage && length >= 2 * sizeof(Address)) {
                continuations.emplace(littleEndian(&chunk[body]),
                                      littleEndian(&chunk[body + sizeof(Address)]));
            }
            at = body + length;
        }
        if (at == size) {
            return true;
        }
    }
    continuations.clear();
    return false;
}

// III.E: a collection's signature, version 1, 3 reserved bytes and its size, then its objects:
// an index (2 bytes; 0 is the free space), a reference count (2), 4 reserved bytes, the object's
// size (8) and its bytes, padded to a multiple of 8.
constexpr std::size_t kCollectionSize = 8;
constexpr std::size_t kCollectionHeaderBytes = 16;
constexpr std::size_t kCollectionObjectHeaderBytes = 16;
constexpr std::size_t kCollectionObjectSize = 8;  // in an object's header, after its index
constexpr unsigned kCollectionFreeSpace = 0;      // the index of the free space
constexpr std::size_t kCollectionAlignment = 8;

// The objects of a collection, by index, with their sizes; false for bytes that are none.
bool collectionObjects(const std::vector<unsigned char>& bytes,
                       std::map<unsigned, std::uint64_t>& objects) {
    objects.clear();
    if (bytes.size() < kCollectionHeaderBytes || !startsWith(bytes.data(), bytes.size(), "GCOL")) {
        return false;
    }
    std::size_t at = kCollectionHeaderBytes;
    while (at + kCollectionObjectHeaderBytes <= bytes.size()) {
        const unsigned index = littleEndian16(&bytes[at]);
        const std::uint64_t size = littleEndian(&bytes[at + kCollectionObjectSize]);
        if (index == kCollectionFreeSpace) {
            return true;  // the free space, last
        }
        const std::uint64_t padded =
            (size + kCollectionAlignment - 1) / kCollectionAlignment * kCollectionAlignment;
        if (padded > bytes.size() - at - kCollectionObjectHeaderBytes) {
            return false;
        }
        objects[index] = size;
        at += kCollectionObjectHeaderBytes + static_cast<std::size_t>(padded);
    }
    return true;  // what is left is too small for an object header: free space
}

// Copies are placed at 8-byte boundaries, where the library places its own records.
constexpr Address kRecordAlignment = 8;

Address aligned(Address address) {
    return (address + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment;
}

// Copies of the on-disk nodes below a B-tree node that changes its children, to switch to.
class TreeCopies {
public:
    TreeCopies(const Disk& disk, const std::map<Address, HeldWrite>& held,
               const std::set<Address>& inPlace, Address scratch, Plan& plan)
        : disk(disk), held(held), inPlace(inPlace), next(aligned(scratch)), plan(plan) {}

    // `node` as on disk, with each child that is rewritten in place replaced by its copy (made
    // in turn); empty if the disk cannot be read.
    std::vector<unsigned char> redirected(Address address, std::size_t size) {
        std::vector<unsigned char> node(size);
        if (!disk.readRecord(address, size, node.data())) {
            return {};
        }
        std::vector<std::size_t> slots;
        if (childSlots(node, slots)) {
            for (const std::size_t slot : slots) {
                const Address child = littleEndian(&node[slot]);
                if (!inPlace.count(child)) {
                    continue;
                }
                std::vector<unsigned char> copy = redirected(child, held.at(child).bytes.size());
                if (copy.empty()) {
                    return {};
                }
                const Address at = next;
                next += aligned(copy.size());
                copies.push_back({at, held.at(child).type, &plan.keep(std::move(copy))});
                putLittleEndian(&node[slot], at);
            }
        }
        return node;
    }

    std::vector<Step> copies;
    Address end() const { return next; }

private:
    const Disk& disk;
    const std::map<Address, HeldWrite>& held;
    const std::set<Address>& inPlace;
    Address next;
    Plan& plan;
};

// A step with its place in the order: by rank, then the lower `within` first, then as held.
struct Ranked {
    Rank rank;
    int within;
    Step step;
};

// One write-out's plan, made in passes over the held writes, each a function below.
class Planner {
public:
    Planner(const std::map<Address, HeldWrite>& held, const Disk& disk, Address scratch)
        : held(held), disk(disk), scratch(scratch), heaps(heldHeaps(held, disk)) {
        ranked.reserve(held.size() + heaps.size());
    }

    Plan take() && {
        rankHeldWrites();
        rankNewHeaderChunks();
        splitCombinedHeaps();
        orderHeapRewrites();
        switchTreesToCopies(treesChangingChildren());
        plan.steps = inOrder();
        return std::move(plan);
    }

private:
    Ranked* rankedAt(Address address, Rank rank) {
        for (Ranked& r : ranked) {
            if (r.step.address == address && r.rank == rank) {
                return &r;
            }
        }
        return nullptr;
    }

    // Each held write by its kind and by what the disk holds where it lands.
    void rankHeldWrites() {
        for (const auto& [address, write] : held) {
            ranked.push_back({kObjectHeader, 0, {address, write.type, &write.bytes}});
            Ranked& r = ranked.back();
            switch (write.kind) {
                case Kind::RawData:
                    r.rank = kRawData;
                    break;
                case Kind::Superblock:
                    r.rank = kSuperblock;
                    break;
                case Kind::LocalHeapPrefix:
                    r.rank = kLocalHeapPrefix;
                    break;
                case Kind::LocalHeapData:
                    r.rank = rankOfHeapData(address, write);
                    break;
                case Kind::GlobalHeap:
                    r.rank = rankOfCollection(address, write);
                    break;
                case Kind::ObjectHeader:
                case Kind::TreeNode:
                case Kind::SymbolNode:
                case Kind::Unknown:
                    rankRecord(address, write, r);
                    break;
            }
        }
    }

    Rank rankOfHeapData(Address address, const HeldWrite& write) {
        HeldHeap* heap = heapOfData(heaps, address);
        if (heap) {
            heap->dataHeld = true;
        }
        if (!heap || heap->inPlace) {
            return kLocalHeapData;  // a prefix that stays, or the block that stays
        }
        return originOf(disk, address, write) == Origin::Nothing ? kNewObject
                                                                 : kRecycledLocalHeapData;
    }

    // A collection rewritten where it stands that loses an object waits for the headers that
    // stop referencing it; one that only gains objects comes before the headers that reference
    // them.
    Rank rankOfCollection(Address address, const HeldWrite& write) const {
        const Origin origin = originOf(disk, address, write);
        if (origin != Origin::SameObject) {
            return origin == Origin::Nothing ? kNewObject : kRecycled;
        }
        std::vector<unsigned char> onDisk(write.bytes.size());
        std::map<unsigned, std::uint64_t> before;
        std::map<unsigned, std::uint64_t> after;
        if (disk.readRecord(address, onDisk.size(), onDisk.data()) &&
            collectionObjects(onDisk, before) && collectionObjects(write.bytes, after)) {
            for (const auto& [index, size] : before) {
                const auto kept = after.find(index);
                if (kept == after.end() || kept->second != size) {
                    return kGlobalHeapWithoutObjects;
                }
            }
        }
        return kGlobalHeap;
    }

    void rankRecord(Address address, const HeldWrite& write, Ranked& r) {
        const int level = write.kind == Kind::TreeNode && write.bytes.size() > kTreeNodeLevel
                              ? write.bytes[kTreeNodeLevel]
                              : 0;
        switch (originOf(disk, address, write)) {
            case Origin::Nothing:
                r.rank = kNewObject;
                break;
            case Origin::OtherObject:
                r = {kRecycled, -level, r.step};
                break;
            case Origin::SameObject:
                if (write.kind == Kind::TreeNode) {
                    r = {kTreeNode, -level, r.step};
                    nodesInPlace.insert(address);
                } else if (write.kind == Kind::SymbolNode) {
                    r.rank = kSymbolNode;
                    nodesInPlace.insert(address);
                }
                break;
        }
    }

    // A chunk that a held chunk of an object header references and its bytes on disk do not is
    // new, whatever the disk holds there (a heap's old data block, say: the library frees and
    // reuses space within a run): it goes before what references it, chains deepest first.
    void rankNewHeaderChunks() {
        std::map<Address, Address> referencedBy;  // new chunk -> the chunk that references it
        std::set<std::pair<Address, Address>> now;
        std::set<std::pair<Address, Address>> before;
        for (const auto& [address, write] : held) {
            if (write.kind != Kind::ObjectHeader || !continuationsOf(write.bytes, now)) {
                continue;
            }
            std::vector<unsigned char> onDisk(write.bytes.size());
            if (!disk.readRecord(address, onDisk.size(), onDisk.data()) ||
                !continuationsOf(onDisk, before)) {
                before.clear();
            }
            for (const auto& chunk : now) {
                const auto target = held.find(chunk.first);
                if (!before.count(chunk) && target != held.end() &&
                    target->second.kind == Kind::ObjectHeader &&
                    target->second.bytes.size() == chunk.second) {
                    referencedBy.emplace(chunk.first, address);
                }
            }
        }
        for (const auto& [chunk, parent] : referencedBy) {
            Ranked* r = rankedAt(chunk, kObjectHeader);
            if (!r) {
                continue;  // in space that holds nothing, or another record's: already earlier
            }
            int depth = 1;
            std::set<Address> seen{chunk};
            for (auto up = referencedBy.find(parent);
                 up != referencedBy.end() && seen.insert(up->first).second;
                 up = referencedBy.find(up->second)) {
                ++depth;
            }
            r->rank = kNewHeaderChunk;
            r->within = -depth;
        }
    }

    // A small heap's prefix and data block come in one write. Rewritten in place, it is split
    // into its prefix and the stretch of its block that changes, which then go through the
    // rewrite in place of a heap whose block comes apart: written whole, a write cut short would
    // leave the new free list over the old block's bytes, which a reader may follow forever.
    void splitCombinedHeaps() {
        for (HeldHeap& heap : heaps) {
            const std::vector<unsigned char>& bytes = held.at(heap.prefix).bytes;
            if (!heap.inPlace || heap.data != heap.prefix + kHeapPrefixBytes ||
                bytes.size() <= kHeapPrefixBytes) {
                continue;
            }
            Ranked* prefix = rankedAt(heap.prefix, kLocalHeapPrefix);
            const std::size_t dataSize = bytes.size() - kHeapPrefixBytes;
            std::vector<unsigned char> before(static_cast<std::size_t>(std::min<std::uint64_t>(
                littleEndian(&heap.onDisk[kHeapDataSize]), dataSize)));
            if (!prefix || !disk.readRecord(heap.data, before.size(), before.data())) {
                continue;
            }
            const auto [first, last] =
                changedStretch(before, bytes.data() + kHeapPrefixBytes, dataSize);
            prefix->step.bytes = &plan.keep(std::vector<unsigned char>(
                bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kHeapPrefixBytes)));
            if (first == last) {
                continue;
            }
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(kHeapPrefixBytes + first);
            heap.combinedAt = first;
            heap.combined = &plan.keep(
                std::vector<unsigned char>(from, from + static_cast<std::ptrdiff_t>(last - first)));
            heap.dataHeld = true;
            ranked.push_back(
                {kLocalHeapData, 0, {heap.data + first, H5FD_MEM_LHEAP, heap.combined}});
        }
    }

    // The writes into the data block of a heap rewritten in place; false where a held write
    // runs into the block from before it (its bytes there are not known here).
    bool writesIntoBlock(const HeldHeap& heap, BlockWrites& writes) const {
        writes.clear();
        if (heap.combined) {
            writes.emplace_back(heap.combinedAt, heap.combined);
        }
        auto it = held.lower_bound(heap.data);
        if (it != held.begin() && std::prev(it)->first != heap.prefix &&
            std::prev(it)->first + std::prev(it)->second.bytes.size() > heap.data) {
            return false;
        }
        for (; it != held.end() && it->first < heap.dataEnd; ++it) {
            writes.emplace_back(it->first - heap.data, &it->second.bytes);
        }
        return true;
    }

    // A heap whose data block is rewritten in place first loses its free list; the prefix of a
    // heap whose block moved into another's old space waits for that block.
    void orderHeapRewrites() {
        for (const HeldHeap& heap : heaps) {
            if (!heap.dataHeld) {
                continue;
            }
            if (heap.inPlace) {
                keepOneFreeBlock(heap);
                continue;
            }
            const bool recycled = std::any_of(ranked.begin(), ranked.end(), [&](const Ranked& r) {
                return r.rank == kRecycledLocalHeapData && heap.data <= r.step.address &&
                       r.step.address < heap.dataEnd;
            });
            Ranked* prefix = rankedAt(heap.prefix, kLocalHeapPrefix);
            if (recycled && prefix) {
                prefix->rank = kLocalHeapPrefixOfRecycledData;
            }
        }
    }

    // The interim prefix of a heap rewritten in place, with the one free block it keeps.
    void keepOneFreeBlock(const HeldHeap& heap) {
        HeapPrefix held;
        std::copy_n(this->held.at(heap.prefix).bytes.begin(), held.size(), held.begin());
        Stretch freeBlock;
        std::vector<unsigned char> restored;
        std::uint64_t head = kNoFreeBlock;
        BlockWrites writes;
        const bool known = writesIntoBlock(heap, writes);
        if (known && interimFreeBlock(heap, held, writes, disk, freeBlock, restored)) {
            std::vector<unsigned char> header(kFreeBlockHeaderBytes);
            putLittleEndian(&header[0], kNoFreeBlock);
            putLittleEndian(&header[sizeof(Address)], freeBlock.second - freeBlock.first);
            ranked.push_back(
                {kLocalHeapInterimFreeBlock,
                 0,
                 {heap.data + freeBlock.first, H5FD_MEM_LHEAP, &plan.keep(std::move(header))}});
            ranked.push_back(
                {kLocalHeapFreeBlockRestored,
                 0,
                 {heap.data + freeBlock.first, H5FD_MEM_LHEAP, &plan.keep(std::move(restored))}});
            head = freeBlock.first;
        }
        switchFreeList(heap, head);
        if (known) {
            switchToNewFreeList(heap, head,
                                HeapBlockBytes(disk, heap.data,
                                               littleEndian(&heap.onDisk[kHeapDataSize]),
                                               littleEndian(&held[kHeapDataSize]), &writes));
        }
    }

    // The interim prefix's writes: it differs from the prefix on disk in its free list's head
    // only, which then points at the block kept or at none.
    void switchFreeList(const HeldHeap& heap, std::uint64_t head) {
        const std::vector<unsigned char>& interim = plan.keep(interimPrefix(heap, head));
        const std::uint64_t oldHead = littleEndian(&heap.onDisk[kHeapFreeList]);
        std::set<std::uint64_t> whole{kNoFreeBlock, head};
        if (differingBytes(oldHead, head) > 1) {
            const HeapBlockBytes block(disk, heap.data, littleEndian(&heap.onDisk[kHeapDataSize]));
            for (const Stretch& interior : freeInteriors(block, oldHead)) {
                whole.insert(interior.first - kFreeBlockHeaderBytes);
            }
        }
        std::vector<std::size_t> order;
        if (!byteOrderThroughWholeHeads(oldHead, head, whole, order)) {
            ranked.push_back({kLocalHeapInterimPrefix, 0, {heap.prefix, H5FD_MEM_LHEAP, &interim}});
            return;
        }
        rankHeadBytes(heap.prefix, interim, order, kLocalHeapInterimPrefix, 0);
    }

    // The new prefix after the block: first with the interim head (a change of its block's size
    // cut short then leaves a head that points at the block kept, or at none), then its head a
    // byte at a time, through heads of whole free blocks of the new block, where it changes in
    // more than one byte and such an order exists.
    void switchToNewFreeList(const HeldHeap& heap, std::uint64_t interimHead,
                             const HeapBlockBytes& newBlock) {
        Ranked* prefix = rankedAt(heap.prefix, kLocalHeapPrefix);
        if (!prefix || prefix->step.bytes->size() != kHeapPrefixBytes) {
            return;
        }
        const std::vector<unsigned char>& final = *prefix->step.bytes;
        const std::uint64_t head = littleEndian(&final[kHeapFreeList]);
        if (differingBytes(interimHead, head) <= 1) {
            return;
        }
        std::set<std::uint64_t> whole{kNoFreeBlock, interimHead, head};
        for (const Stretch& interior : freeInteriors(newBlock, head)) {
            whole.insert(interior.first - kFreeBlockHeaderBytes);
        }
        std::vector<std::size_t> order;
        if (!byteOrderThroughWholeHeads(interimHead, head, whole, order)) {
            return;
        }
        std::vector<unsigned char> first = final;
        putLittleEndian(&first[kHeapFreeList], interimHead);
        std::vector<unsigned char> interim(heap.onDisk.begin(), heap.onDisk.end());
        putLittleEndian(&interim[kHeapFreeList], interimHead);
        if (first != interim) {
            prefix->step.bytes = &plan.keep(std::move(first));
            rankHeadBytes(heap.prefix, final, order, kLocalHeapPrefix, 1);
        } else {
            prefix->step.address = heap.prefix + kHeapFreeList + order.front();
            prefix->step.bytes = &plan.keep({final[kHeapFreeList + order.front()]});
            rankHeadBytes(heap.prefix, final, {order.begin() + 1, order.end()}, kLocalHeapPrefix, 1);
        }
    }

    // One write for each byte of a prefix's head, in `order`, each of that byte of `prefix`.
    void rankHeadBytes(Address address, const std::vector<unsigned char>& prefix,
                       const std::vector<std::size_t>& order, Rank rank, int within) {
        for (const std::size_t k : order) {
            const std::size_t at = kHeapFreeList + k;
            ranked.push_back(
                {rank, within++, {address + at, H5FD_MEM_LHEAP, &plan.keep({prefix[at]})}});
        }
    }

    // The B-tree nodes rewritten in place whose children change.
    std::set<Address> treesChangingChildren() const {
        std::set<Address> changing;
        for (const Address address : nodesInPlace) {
            const HeldWrite& write = held.at(address);
            if (write.kind != Kind::TreeNode) {
                continue;
            }
            std::vector<unsigned char> onDisk(write.bytes.size());
            if (disk.readRecord(address, onDisk.size(), onDisk.data())) {
                const std::vector<Address> before = childrenOf(onDisk);
                if (!before.empty() && before != childrenOf(write.bytes)) {
                    changing.insert(address);
                }
            }
        }
        return changing;
    }

    // The nodes rewritten in place that those nodes reach on disk, below them.
    std::set<Address> nodesBelow(const std::set<Address>& trees) const {
        std::set<Address> reached;
        std::vector<Address> pending(trees.begin(), trees.end());
        while (!pending.empty()) {
            const Address node = pending.back();
            pending.pop_back();
            std::vector<unsigned char> onDisk(held.at(node).bytes.size());
            if (held.at(node).kind != Kind::TreeNode ||
                !disk.readRecord(node, onDisk.size(), onDisk.data())) {
                continue;
            }
            for (const Address child : childrenOf(onDisk)) {
                if (nodesInPlace.count(child) && reached.insert(child).second) {
                    pending.push_back(child);
                }
            }
        }
        return reached;
    }

    // The topmost of each tree that changes its children is switched to copies of its nodes on
    // disk first, and back to the rewritten nodes last.
    void switchTreesToCopies(const std::set<Address>& changing) {
        const std::set<Address> below = nodesBelow(changing);
        TreeCopies copies(disk, held, nodesInPlace, scratch, plan);
        for (const Address address : changing) {
            if (below.count(address)) {
                continue;  // below another that changes: copied with it
            }
            std::vector<unsigned char> switched =
                copies.redirected(address, held.at(address).bytes.size());
            if (switched.empty()) {
                continue;
            }
            ranked.push_back(
                {kTreeOnDiskCopies, 0, {address, H5FD_MEM_BTREE, &plan.keep(std::move(switched))}});
            if (Ranked* r = rankedAt(address, kTreeNode)) {
                r->rank = kTreeSwitch;
                r->within = 0;
            }
        }
        if (!copies.copies.empty()) {
            plan.scratchEnd = copies.end();
            for (const Step& copy : copies.copies) {
                ranked.push_back({kNewObject, 0, copy});
            }
            coverScratchSpace();
        }
    }

    // The superblock written first records an end beyond the copies.
    void coverScratchSpace() {
        Ranked* superblock = nullptr;
        for (Ranked& r : ranked) {
            if (r.rank == kSuperblock) {
                superblock = &r;
                break;
            }
        }
        std::vector<unsigned char> bytes;
        if (superblock) {
            bytes = *superblock->step.bytes;
        } else {
            bytes.resize(kSuperblockBytes);
            if (!disk.read(0, bytes.size(), bytes.data())) {
                return;
            }
        }
        if (bytes.size() < kSuperblockBytes || !isSuperblock(bytes.data(), bytes.size()) ||
            !superblockRefusal(bytes.data(), bytes.size()).empty()) {
            return;
        }
        if (endOfAddresses(bytes.data()) < plan.scratchEnd) {
            putLittleEndian(&bytes[kEndOfFileAddress], plan.scratchEnd);
        }
        const std::vector<unsigned char>& kept = plan.keep(std::move(bytes));
        if (superblock) {
            superblock->step.bytes = &kept;
        } else {
            ranked.push_back({kSuperblock, 0, {0, H5FD_MEM_SUPER, &kept}});
        }
    }

    std::vector<Step> inOrder() {
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
            return std::make_pair(a.rank, a.within) < std::make_pair(b.rank, b.within);
        });
        std::vector<Step> steps;
        steps.reserve(ranked.size());
        for (const Ranked& r : ranked) {
            steps.push_back(r.step);
        }
        return steps;
    }

    const std::map<Address, HeldWrite>& held;
    const Disk& disk;
    const Address scratch;
    std::vector<HeldHeap> heaps;
    std::vector<Ranked> ranked;
    std::set<Address> nodesInPlace;  // B-tree and symbol-table nodes rewritten in place
    Plan plan;
};

}  // namespace

const std::vector<unsigned char>& Plan::keep(std::vector<unsigned char> bytes) {
    interim.push_back(std::move(bytes));
    return interim.back();
}

Plan order(const std::map<Address, HeldWrite>& held, const Disk& disk, Address scratch) {
    return Planner(held, disk, scratch).take();
}

}  // namespace HDF5WriteOrder
