// The order in which the writes of one change to an HDF5 file reach the disk, so that the file on
// disk stays a valid HDF5 file after every single write, and the checks that the file and each
// write are of the format this order is known to keep whole. The one owner of what is on disk
// (Disk): it holds the writes, decides each, and plans each write-out; the driver
// (HDF5Durability) makes the system calls it is told to, with no format knowledge of its own.
//
// The format kept whole is the one HDF5 1.10 writes with its earliest format bounds: a version 0
// superblock with 8-byte addresses and lengths, groups as symbol tables (a version 1 B-tree of
// symbol-table nodes and a local heap of names), version 1 object headers. Section names (II.A,
// III.D, ...) are those of the HDF Group's description of the file format, version 2.0.
#ifndef HDF5_WRITE_ORDER_H
#define HDF5_WRITE_ORDER_H

#include <H5FDpublic.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace HDF5WriteOrder {

using Address = std::uint64_t;

// What a whole write of the library holds, as far as the order needs to know.
enum class Kind {
    RawData,          // dataset values
    GlobalHeap,       // III.E, a global heap collection (variable-length strings), sent as raw data
    Superblock,       // II.A
    LocalHeapPrefix,  // III.D, possibly with its data block in the same write
    LocalHeapData,    // III.D, a local heap's data block, or a stretch of it
    ObjectHeader,     // IV.A.1.a, a version 1 object header or one of its continuation blocks
    TreeNode,         // III.A.1, a version 1 B-tree node
    SymbolNode,       // III.B, a group's symbol-table node
    Unknown,          // a structure of another format
};

struct Classification {
    Kind kind;
    std::string refusal;  // for Unknown: what the write holds, "a version 2 object header"
};

// Classifies a write of memory type `type` by its signature.
Classification classify(H5FD_mem_t type, const unsigned char* bytes, std::size_t size);

// Whether the bytes begin with the format signature of a superblock.
bool isSuperblock(const unsigned char* bytes, std::size_t size);

// What a superblock holds that cannot be kept whole ("a version 2 superblock"); empty for a
// version 0 superblock with 8-byte addresses and lengths at address 0, and for bytes that are
// no superblock (the library decides on those).
std::string superblockRefusal(const unsigned char* bytes, std::size_t size);

// The end of the file's address space that a version 0 superblock records: nothing in the file
// references space beyond it.
Address endOfAddresses(const unsigned char* superblock);

// The number of bytes superblockRefusal() and endOfAddresses() need.
constexpr std::size_t kSuperblockBytes = 48;

// A write held back for the write-out.
struct HeldWrite {
    H5FD_mem_t type;
    Kind kind;
    std::vector<unsigned char> bytes;
};

// The bytes of a local heap's prefix: "HEAP", version, 3 reserved bytes, the data block's size,
// the offset of its first free block, the data block's address.
constexpr std::size_t kHeapPrefixBytes = 32;
using HeapPrefix = std::array<unsigned char, kHeapPrefixBytes>;

// A record of the file that this process wrote to disk, by its address.
struct WrittenObject {
    Address end;
    Kind kind;
    HeapPrefix prefix;  // a local heap prefix's bytes
    // Its bytes: a local heap data block's always, those of another record while it was written
    // in one of the last write-outs (see forgetOldBytes()); empty otherwise.
    std::vector<unsigned char> bytes;
    std::uint64_t writtenOut = 0;  // the write-out that last wrote it
};

class Disk;

// Adds a write to those held, by address; one that overlaps others is merged with them into one
// write, newest bytes last, which is written out in the rank of the newest.
void hold(std::map<Address, HeldWrite>& held, H5FD_mem_t type, Kind kind, Address address,
          const unsigned char* bytes, std::size_t size);

// One write of the write-out.
struct Step {
    Address address;
    H5FD_mem_t type;
    const std::vector<unsigned char>* bytes;
};

// The writes of one write-out in their order, with the interim writes that order needs. Its
// steps point into the held writes that order() was given and into its own interim bytes: a
// plan is valid while those held writes are neither changed nor freed, and it can be moved
// (a deque's elements stay where they are) but not copied.
struct Plan {
    Plan() = default;
    Plan(Plan&&) = default;
    Plan& operator=(Plan&&) = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // Keeps the bytes of an interim step for the plan's life.
    const std::vector<unsigned char>& keep(std::vector<unsigned char> bytes);

    std::vector<Step> steps;
    std::deque<std::vector<unsigned char>> interim;  // what the interim steps write
    // The end of the scratch space that the interim steps use beyond the library's allocation:
    // the file must reach it, and the superblock written first records it. 0 for none.
    Address scratchEnd = 0;
};

// The writes of `held` (by address, never overlapping) in the order that keeps the file whole at
// every write. `scratch` is where space that nothing references and that the library has not
// allocated begins (its end of allocation). See the ranks in the source.
Plan order(const std::map<Address, HeldWrite>& held, const Disk& disk, Address scratch);

// What the file on disk holds, as far as this process knows, and the writes held back for the
// next write-out. It decides what becomes of each write of the library (written at once, held,
// or refused with its change), plans the write-out and takes its result; the driver moves the
// bytes it is told to, and writes back what a failed write-out overwrote.
class Disk {
public:
    // Reads what lies on disk (zero past its end); false on a failure.
    using Reader = std::function<bool(Address address, std::size_t size, unsigned char* bytes)>;

    // A file read by `read` whose superblock on disk records `recordedEnd`; 0 for a new file,
    // to which every write goes at once until its first write-out.
    explicit Disk(Reader read = nullptr, Address recordedEnd = 0);

    // Whether the file of `size` bytes holds a superblock's signature where the library looks
    // for one: at 0 and at every power of two from 512 on, after a user block (II.A).
    bool holdsSignature(Address size) const;

    // Takes an existing file of `size` bytes opened to write: returns what it holds that cannot
    // be kept whole at every write ("a version 2 superblock", "a user block before its
    // superblock"), or, empty, takes the end its superblock records. superblockAtStart tells
    // whether the signature is at 0.
    std::string openToWrite(Address size, bool& superblockAtStart);

    enum class Action {
        WriteNow,  // nothing on disk can reference the space yet
        Hold,      // the disk may reference it: it waits for the write-out
        Refuse,    // a structure of another format: the change is refused whole, the write held
    };
    struct Decision {
        Action action;
        Kind kind;
        std::string refusal;  // for Refuse: "a version 2 object header"
    };
    // What becomes of a write of the library made while its end of allocation is
    // `endOfAllocation`, which a superblock records.
    Decision decide(H5FD_mem_t type, Address address, const unsigned char* bytes, std::size_t size,
                    Address endOfAllocation);

    // Holds a write for the write-out. Of a heap's data block rewritten where it stands, which
    // the library writes whole each time it gains a name, only what changed is held, unless
    // `whole` (a spoiled change, whose writes are never written out).
    void hold(H5FD_mem_t type, Kind kind, Address address, const unsigned char* bytes,
              std::size_t size, bool whole);

    // Copies over `bytes`, read from disk at `address`, what is held there: it is newer.
    void overlayHeld(Address address, std::size_t size, unsigned char* bytes) const;

    // Remembers what now lies on disk at [address, address + size), in place of anything written
    // there before: a write written at once.
    void remember(Address address, Kind kind, const unsigned char* bytes, std::size_t size);

    // ---- The write-out: planWriteOut(), then stepWritten() for each step that reaches the
    // disk, and writtenOut() or writeOutFailed() at its end.

    // The size the file must have before the write-out: its superblock records it. 0 for none.
    Address endToRecord() const;

    // The held writes in their order, with the interim writes that order needs (see order());
    // `scratch` is the library's end of allocation. The plan points into the held writes: it is
    // valid until the write-out ends.
    Plan planWriteOut(Address scratch);

    // Whether the disk, as it stood when the write-out began, may reference the space at
    // `address`: what a step overwrites there is kept for the undo.
    bool mayReference(Address address) const { return address < start.unreferenced; }

    // A step of the write-out has reached the disk.
    void stepWritten(const Step& step);

    // Every step has: what was held is on disk.
    void writtenOut(const Plan& plan);

    // A step failed after the `begun` first steps of the plan were written, whole or in part;
    // `undone` when what they overwrote was written back, which restores the disk as it stood.
    void writeOutFailed(const Plan& plan, std::size_t begun, bool undone);

    // A new file got its name: from then on the disk is what its superblock records.
    void named();

    // What the disk may reference: the file is never cut below it.
    Address keptEnd() const { return std::max(unreferenced, recorded); }

    // ---- What the planner reads.

    const std::map<Address, WrittenObject>& records() const { return written; }

    // Where the space begins that nothing on disk references.
    Address unreferencedFrom() const { return unreferenced; }

    bool read(Address address, std::size_t size, unsigned char* bytes) const {
        return reader(address, size, bytes);
    }

    // Reads the record of `size` bytes at `address` as it lies on disk, from what this process
    // remembers of it where it can.
    bool readRecord(Address address, std::size_t size, unsigned char* bytes) const;

private:
    bool overlapsHeld(Address address, std::size_t size) const;
    bool hasUserBlock(Address size) const;

    // Ends a write-out: the bytes of records that no recent write-out wrote are let go, so that
    // what is kept stays small however large the file grows (the records rewritten in place,
    // the group's header and the last nodes of its tree, are the recent ones).
    void forgetOldBytes();

    static constexpr Address kNoEnd = ~Address{0};

    Reader reader;
    std::map<Address, WrittenObject> written;  // records written, never overlapping
    std::map<Address, HeldWrite> held;         // by address, never overlapping

    // The ends of the address space, in bytes from the file's start:
    // - `recorded` is what the superblock on disk records: found at the open, then that of the
    //   last superblock a write-out wrote. The file is never cut below it.
    // - `unreferenced` is where the space begins that nothing on disk references, into which the
    //   library's writes go at once: `recorded`, or less after a write-out that switched a tree
    //   to copies, which lie between the two and which nothing references any more; 0 in a new
    //   file until its first write-out.
    // - `superblockEnd` is the library's end of allocation when it last wrote the superblock,
    //   held or written out: what `recorded` becomes at the next write-out, unless the copies
    //   of a tree's switch need more. kNoEnd before the library writes a superblock.
    // - `start` keeps the first two as the write-out under way found them.
    Address recorded = 0;
    Address unreferenced = 0;
    Address superblockEnd = kNoEnd;
    struct Ends {
        Address recorded;
        Address unreferenced;
    } start{0, 0};

    std::uint64_t writeOuts = 0;
    // The records remembered with their bytes, by the write-out that wrote them, oldest first.
    std::deque<std::pair<std::uint64_t, Address>> recent;
};

// The stretch [first, last) of `after` that differs from `before`, where `after` is a heap data
// block rewritten where it stands (as long or longer); empty (first == last) when nothing
// changed.
std::pair<std::size_t, std::size_t> changedStretch(const std::vector<unsigned char>& before,
                                                   const unsigned char* after, std::size_t size);

// The HDF5 release whose writes this order was verified on, stopped at every single write.
constexpr unsigned kVerifiedMajor = 1;
constexpr unsigned kVerifiedMinor = 10;
constexpr unsigned kVerifiedRelease = 8;

}  // namespace HDF5WriteOrder

#endif
