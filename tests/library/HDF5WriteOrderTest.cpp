// The write order of HDF5WriteOrder on synthetic records: what each write is taken for, which
// files are refused, and the order of the writes of one change.
#include "HDF5WriteOrder.h"
#include "SyntheticDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace hdf5_write_order_test {

using HDF5WriteOrder::Address;
using HDF5WriteOrder::Kind;
using synthetic::collection;
using synthetic::heapPrefix;
using synthetic::objectHeader;
using synthetic::putAddress;
using synthetic::treeNode;

std::vector<unsigned char> withSignature(const char* signature, std::size_t size) {
    std::vector<unsigned char> bytes(size, 0x5a);
    std::memcpy(bytes.data(), signature, 4);
    return bytes;
}

std::vector<unsigned char> symbolNode() {
    std::vector<unsigned char> bytes = withSignature("SNOD", 328);
    bytes[4] = 1;
    return bytes;
}

std::vector<unsigned char> treeNode(unsigned char level) {
    std::vector<unsigned char> bytes = withSignature("TREE", 544);
    bytes[4] = 0;
    bytes[5] = level;
    return bytes;
}

// A group's B-tree node of the level given whose children are at the addresses given; 16
// entries' room.
std::uint64_t addressAt(const std::vector<unsigned char>& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int k = 7; k >= 0; --k) {
        value = (value << 8) | bytes[at + k];
    }
    return value;
}

std::vector<unsigned char> superblock(unsigned char version, unsigned char offsets,
                                      unsigned char lengths, Address end) {
    std::vector<unsigned char> bytes(96, 0);
    const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    std::memcpy(bytes.data(), signature, 8);
    bytes[8] = version;
    bytes[13] = offsets;
    bytes[14] = lengths;
    putAddress(bytes, 40, end);
    return bytes;
}

// A version 1 object header's chunk of `size` bytes, with its prefix (the first chunk) or
// without (a continuation chunk): continuation messages to the chunks given (address, length),
// then a NIL message over the rest.
std::vector<unsigned char> headerChunk(bool first, std::size_t size,
                                       const std::vector<std::pair<Address, Address>>& next) {
    std::vector<unsigned char> bytes(size, 0);
    std::size_t at = 0;
    if (first) {
        bytes[0] = 1;
        bytes[2] = static_cast<unsigned char>(next.size() + 1);
        bytes[4] = 1;
        putAddress(bytes, 8, size - 16);
        bytes[12] = bytes[13] = bytes[14] = bytes[15] = 0;
        at = 16;
    }
    for (const auto& [address, length] : next) {
        bytes[at] = 0x10;
        bytes[at + 2] = 16;
        putAddress(bytes, at + 8, address);
        putAddress(bytes, at + 16, length);
        at += 24;
    }
    const std::size_t rest = size - at - 8;
    bytes[at + 2] = static_cast<unsigned char>(rest);
    bytes[at + 3] = static_cast<unsigned char>(rest >> 8);
    return bytes;
}

// ---- What a write is ------------------------------------------------------------------------

TEST(HDF5WriteOrderClassify, EachWriteIsTakenForWhatItsTypeAndSignatureSay) {
    struct Case {
        const char* what;
        H5FD_mem_t type;
        std::vector<unsigned char> bytes;
        Kind kind;
        std::string refusal;
    };
    std::vector<unsigned char> oldSymbolNode = symbolNode();
    oldSymbolNode[4] = 2;
    std::vector<unsigned char> otherHeap = heapPrefix(64, 128, 8);
    otherHeap[4] = 1;
    const Case cases[] = {
        {"raw data", H5FD_MEM_DRAW, withSignature("TREE", 64), Kind::RawData, ""},
        {"global heap", H5FD_MEM_GHEAP, withSignature("GCOL", 64), Kind::RawData, ""},
        {"global heap collection", H5FD_MEM_DRAW, collection(64, {8}), Kind::GlobalHeap, ""},
        {"raw data that begins as a collection of another size", H5FD_MEM_DRAW,
         [] {
             std::vector<unsigned char> bytes = collection(64, {8});
             bytes.resize(72);
             return bytes;
         }(),
         Kind::RawData, ""},
        {"superblock", H5FD_MEM_SUPER, superblock(0, 8, 8, 4096), Kind::Superblock, ""},
        {"version 2 superblock", H5FD_MEM_SUPER, superblock(2, 8, 8, 4096), Kind::Unknown,
         "a version 2 superblock"},
        {"heap prefix", H5FD_MEM_LHEAP, heapPrefix(64, 128, 8), Kind::LocalHeapPrefix, ""},
        {"heap of version 1", H5FD_MEM_LHEAP, otherHeap, Kind::Unknown,
         "a local heap of another version"},
        {"heap data", H5FD_MEM_LHEAP, std::vector<unsigned char>(88, 'n'), Kind::LocalHeapData, ""},
        {"fractal heap block", H5FD_MEM_LHEAP, withSignature("FHDB", 512), Kind::Unknown,
         "a fractal heap"},
        {"symbol-table node", H5FD_MEM_BTREE, symbolNode(), Kind::SymbolNode, ""},
        {"symbol-table node of version 2", H5FD_MEM_BTREE, oldSymbolNode, Kind::Unknown,
         "a symbol-table node of another version"},
        {"B-tree node", H5FD_MEM_BTREE, treeNode(1), Kind::TreeNode, ""},
        {"version 2 B-tree leaf", H5FD_MEM_BTREE, withSignature("BTLF", 512), Kind::Unknown,
         "a version 2 B-tree"},
        {"B-tree block of no signature", H5FD_MEM_BTREE, std::vector<unsigned char>(64, 0),
         Kind::Unknown, "a B-tree node without a known signature"},
        {"version 1 object header", H5FD_MEM_OHDR, objectHeader(), Kind::ObjectHeader, ""},
        {"version 2 object header", H5FD_MEM_OHDR, withSignature("OHDR", 256), Kind::Unknown,
         "a version 2 object header"},
        {"version 2 object header's continuation block", H5FD_MEM_OHDR, withSignature("OCHK", 256),
         Kind::Unknown, "a version 2 object header's continuation block"},
        {"fractal heap header", H5FD_MEM_OHDR, withSignature("FRHP", 256), Kind::Unknown,
         "a fractal heap"},
        {"free-space manager", H5FD_MEM_OHDR, withSignature("FSHD", 256), Kind::Unknown,
         "a free-space manager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HDF5WriteOrder::Classification classified =
            HDF5WriteOrder::classify(c.type, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(classified.kind));
        EXPECT_EQ(c.refusal, classified.refusal);
    }
}

TEST(HDF5WriteOrderClassify, OnlyAVersion0SuperblockOf8ByteAddressesAndLengthsIsKept) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::string refusal;
    };
    std::vector<unsigned char> based = superblock(0, 8, 8, 4096);
    putAddress(based, 24, 512);
    const Case cases[] = {
        {superblock(0, 8, 8, 4096), ""},
        {superblock(1, 8, 8, 4096), "a version 1 superblock"},
        {superblock(2, 8, 8, 4096), "a version 2 superblock"},
        {superblock(3, 8, 8, 4096), "a version 3 superblock"},
        {superblock(0, 4, 4, 4096), "4-byte addresses and 4-byte lengths"},
        {superblock(0, 8, 4, 4096), "8-byte addresses and 4-byte lengths"},
        {based, "a base address other than 0"},
        {std::vector<unsigned char>(96, 0), ""},  // not HDF5: the library decides
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        EXPECT_EQ(c.refusal, HDF5WriteOrder::superblockRefusal(c.bytes.data(), c.bytes.size()));
    }
    EXPECT_EQ(4096u, HDF5WriteOrder::endOfAddresses(superblock(0, 8, 8, 4096).data()));
    EXPECT_EQ(0x0102030405060708u,
              HDF5WriteOrder::endOfAddresses(superblock(0, 8, 8, 0x0102030405060708).data()));
}

// ---- The order of one change ----------------------------------------------------------------

class HDF5WriteOrderTest : public SyntheticDiskTest {
protected:
    // The heap of prefix 100 moves its data block from 200 to 6000; a new symbol-table node and
    // a B-tree node take the old block's space before their parent at 3000 links them.
    void expectNodesInTheOldBlockWrittenAfterThePrefixThatLeavesIt() {
        hold(100, H5FD_MEM_LHEAP, heapPrefix(6000, 512, 300));
        hold(6000, H5FD_MEM_LHEAP, std::vector<unsigned char>(512, 'n'));
        hold(200, H5FD_MEM_BTREE, symbolNode());
        hold(328 + 200, H5FD_MEM_BTREE, treeNode(0));
        hold(3000, H5FD_MEM_BTREE, treeNode(1));
        EXPECT_EQ((std::vector<Address>{6000, 100, 200, 528, 3000}), order());
    }
};

TEST_F(HDF5WriteOrderTest, ASplitNodeIsWrittenAfterItsNewSiblingAndItsParents) {
    // Passes: rankHeldWrites (new objects, nodes in place by level), inOrder.
    // A symbol-table node at 1000 splits into a new node at 9000; the leaf B-tree node at 2000
    // and its parent at 3000 gain an entry; a new object header at 7000 is linked.
    onDisk[1000] = symbolNode();
    onDisk[2000] = treeNode(0);
    onDisk[3000] = treeNode(1);
    hold(1000, H5FD_MEM_BTREE, symbolNode());
    hold(2000, H5FD_MEM_BTREE, treeNode(0));
    hold(3000, H5FD_MEM_BTREE, treeNode(1));
    hold(7000, H5FD_MEM_OHDR, objectHeader());
    hold(9000, H5FD_MEM_BTREE, symbolNode());
    EXPECT_EQ((std::vector<Address>{7000, 9000, 3000, 2000, 1000}), order());
}

TEST_F(HDF5WriteOrderTest, ASplitSwitchesTheTreeToCopiesOfItsNodesOnDiskFirstAndBackLast) {
    // Passes: treesChangingChildren, switchTreesToCopies, coverScratchSpace (superblock read
    // from the disk).
    // The symbol-table node at 1000 splits into a new node at 9000, which the leaf B-tree node
    // at 2000 gains between it and the node at 1400.
    onDisk[0] = superblock(0, 8, 8, 100000);
    onDisk[1000] = symbolNode();
    onDisk[1000][300] = 'd';  // as the disk has it, not as it is held
    onDisk[1400] = symbolNode();
    onDisk[2000] = treeNode(0, {1000, 1400});
    hold(1000, H5FD_MEM_BTREE, symbolNode());
    hold(2000, H5FD_MEM_BTREE, treeNode(0, {1000, 9000, 1400}));
    hold(9000, H5FD_MEM_BTREE, symbolNode());
    const Address copy = 200008;  // the first 8-byte boundary of the scratch space
    EXPECT_EQ((std::vector<Address>{9000, copy, 0, 2000, 1000, 2000}), order());
    EXPECT_EQ(onDisk[1000], *plan.steps[1].bytes);
    EXPECT_EQ(copy + 328, plan.scratchEnd);
    EXPECT_EQ(copy + 328, HDF5WriteOrder::endOfAddresses(plan.steps[2].bytes->data()));
    EXPECT_EQ(treeNode(0, {copy, 1400}), *plan.steps[3].bytes);
    EXPECT_EQ(treeNode(0, {1000, 9000, 1400}), *plan.steps[5].bytes);
}

TEST_F(HDF5WriteOrderTest, ASplitThatReachesTheRootCopiesEveryNodeOnItsWay) {
    // Passes: nodesBelow (the leaf is copied with the root, not switched itself),
    // switchTreesToCopies, coverScratchSpace (the held superblock).
    // The leaf node at 2000 splits (its new sibling at 8000 takes the node at 1400 and the new
    // symbol-table node at 9000), so the root at 3200 gains a child; the superblock is held.
    onDisk[1000] = symbolNode();
    onDisk[1400] = symbolNode();
    onDisk[2000] = treeNode(0, {1000, 1400});
    onDisk[2600] = treeNode(0, {1800});
    onDisk[3200] = treeNode(1, {2000, 2600});
    hold(0, H5FD_MEM_SUPER, superblock(0, 8, 8, 150000));
    hold(1000, H5FD_MEM_BTREE, symbolNode());
    hold(2000, H5FD_MEM_BTREE, treeNode(0, {1000}));
    hold(3200, H5FD_MEM_BTREE, treeNode(1, {2000, 8000, 2600}));
    hold(8000, H5FD_MEM_BTREE, treeNode(0, {9000, 1400}));
    hold(9000, H5FD_MEM_BTREE, symbolNode());
    const Address nodeCopy = 200008;
    const Address leafCopy = nodeCopy + 328;
    EXPECT_EQ((std::vector<Address>{8000, 9000, nodeCopy, leafCopy, 0, 3200, 2000, 1000, 3200}),
              order());
    EXPECT_EQ(treeNode(0, {nodeCopy, 1400}), *plan.steps[3].bytes);
    EXPECT_EQ(treeNode(1, {leafCopy, 2600}), *plan.steps[5].bytes);
    EXPECT_EQ(leafCopy + 544, plan.scratchEnd);
    EXPECT_EQ(leafCopy + 544, HDF5WriteOrder::endOfAddresses(plan.steps[4].bytes->data()));
    EXPECT_EQ(150000u, HDF5WriteOrder::endOfAddresses(held.at(0).bytes.data()));
}

TEST_F(HDF5WriteOrderTest, ANodeThatKeepsItsChildrenIsWrittenInPlaceWithoutCopies) {
    // Pass: treesChangingChildren finds none.
    // A name added to the node at 1000 changes its parent's key only.
    onDisk[1000] = symbolNode();
    onDisk[2000] = treeNode(0, {1000});
    std::vector<unsigned char> keyChanged = treeNode(0, {1000});
    keyChanged[24] = 0x77;
    hold(1000, H5FD_MEM_BTREE, symbolNode());
    hold(2000, H5FD_MEM_BTREE, keyChanged);
    EXPECT_EQ((std::vector<Address>{2000, 1000}), order());
    EXPECT_EQ(0u, plan.scratchEnd);
    EXPECT_TRUE(plan.interim.empty());
    EXPECT_EQ(0x77u, addressAt(*plan.steps[0].bytes, 24) & 0xff);
}

TEST_F(HDF5WriteOrderTest, AHeapRewrittenInPlaceLosesItsFreeListFirstWhoeverWroteIt) {
    // Pass: orderHeapRewrites, a block in place.
    // The prefix at 100 on disk (written before this process) has its data block of 256 bytes
    // at 200 with a free block at 40; a name goes to 40 and the free block to 56.
    onDisk[100] = heapPrefix(200, 256, 40);
    onDisk[200] = std::vector<unsigned char>(256, 'n');
    hold(100, H5FD_MEM_LHEAP, heapPrefix(200, 256, 56));
    hold(240, H5FD_MEM_LHEAP, std::vector<unsigned char>(24, 'm'));
    hold(1000, H5FD_MEM_BTREE, symbolNode());
    onDisk[1000] = symbolNode();
    EXPECT_EQ((std::vector<Address>{100, 240, 100, 1000}), order());
    ASSERT_EQ(1u, plan.interim.size());
    EXPECT_EQ(&plan.interim.front(), plan.steps.front().bytes);
    EXPECT_EQ(heapPrefix(200, 256, 1), plan.interim.front());
    EXPECT_EQ(heapPrefix(200, 256, 56), *plan.steps[2].bytes);

    // The same heap as this process wrote it: the prefix it remembers, not the disk, counts.
    disk.remember(100, Kind::LocalHeapPrefix, heapPrefix(200, 256, 48).data(), 32);
    onDisk.erase(100);
    EXPECT_EQ((std::vector<Address>{100, 240, 100, 1000}), order());
    EXPECT_EQ(heapPrefix(200, 256, 1), plan.interim.front());
}

TEST_F(HDF5WriteOrderTest, AHeapRewrittenInPlaceKeepsTheFreeBlockTheChangeLeavesAlone) {
    // Pass: orderHeapRewrites, keepOneFreeBlock. The data block of 256 bytes at 200 has one free
    // block, at 40; a name of 8 bytes takes its start, and the free block moves to 48. While the
    // block changes, the heap keeps the free space from 64 on (past the new block's header),
    // with a header of its own written there first: a stop loses 24 bytes, not the heap's
    // whole free space, which the next run's library would make up for by doubling the block.
    std::vector<unsigned char> block(256, 'n');
    putAddress(block, 40, 1);
    putAddress(block, 48, 216);
    onDisk[100] = heapPrefix(200, 256, 40);
    onDisk[200] = block;
    std::vector<unsigned char> change(24, 'm');
    putAddress(change, 8, 1);
    putAddress(change, 16, 208);
    hold(100, H5FD_MEM_LHEAP, heapPrefix(200, 256, 48));
    hold(240, H5FD_MEM_LHEAP, change);
    EXPECT_EQ((std::vector<Address>{264, 100, 240, 100, 264}), order());
    std::vector<unsigned char> header(16, 0);
    putAddress(header, 0, 1);
    putAddress(header, 8, 192);
    EXPECT_EQ(header, *plan.steps[0].bytes);
    EXPECT_EQ(heapPrefix(200, 256, 64), *plan.steps[1].bytes);
    EXPECT_EQ(heapPrefix(200, 256, 48), *plan.steps[3].bytes);
    // The block's own bytes back in the free space, once its prefix no longer points there.
    EXPECT_EQ(std::vector<unsigned char>(block.begin() + 64, block.begin() + 80),
              *plan.steps[4].bytes);

    // Two free blocks, at 40 (to 140) and at 200 (to 256); the name goes to 40 and a byte at 170
    // changes, so the held write spans 40 to 176: the free block kept is the one at 216 past the
    // second header, not the larger stretch from 64 that the write covers.
    std::vector<unsigned char> two(256, 'n');
    putAddress(two, 40, 200);
    putAddress(two, 48, 100);
    putAddress(two, 200, 1);
    putAddress(two, 208, 56);
    onDisk[200] = two;
    std::vector<unsigned char> spanning(two.begin() + 40, two.begin() + 176);
    std::memset(spanning.data(), 'm', 8);
    putAddress(spanning, 8, 200);
    putAddress(spanning, 16, 92);
    spanning[130] = 'q';
    held.erase(240);
    hold(240, H5FD_MEM_LHEAP, spanning);
    onDisk[100] = heapPrefix(200, 256, 40);
    EXPECT_EQ((std::vector<Address>{416, 100, 240, 100, 416}), order());
    EXPECT_EQ(heapPrefix(200, 256, 216), *plan.steps[1].bytes);
    onDisk[200] = block;
    held.erase(240);
    hold(240, H5FD_MEM_LHEAP, change);

    // A held write that runs into the block from before it: its bytes there are not the
    // block's, and no free block is kept.
    hold(196, H5FD_MEM_LHEAP, std::vector<unsigned char>(8, 'x'));
    EXPECT_EQ((std::vector<Address>{100, 196, 240, 100}), order());
    EXPECT_EQ(heapPrefix(200, 256, 1), *plan.steps[0].bytes);
    held.erase(196);

    // A change over all of the free space leaves the heap without a free list meanwhile.
    hold(240, H5FD_MEM_LHEAP, std::vector<unsigned char>(216, 'm'));
    EXPECT_EQ((std::vector<Address>{100, 240, 100}), order());
    EXPECT_EQ(heapPrefix(200, 256, 1), *plan.steps[0].bytes);
}

// A local heap's free block: its offset in the data block, the next block's offset, its size.
struct FreeBlock {
    std::uint64_t offset;
    std::uint64_t next;
    std::uint64_t size;
};

// A data block of names ('n', the names a change adds 'm') with the free blocks given.
std::vector<unsigned char> heapBlock(std::size_t size, const std::vector<FreeBlock>& free,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& names) {
    std::vector<unsigned char> block(size, 'n');
    for (const FreeBlock& f : free) {
        putAddress(block, f.offset, f.next);
        putAddress(block, f.offset + 8, f.size);
    }
    for (const auto& [first, last] : names) {
        std::memset(&block[first], 'm', last - first);
    }
    return block;
}

// Whether the free list of the heap whose prefix and data block are `heap` (as one) ends, and
// each of its blocks lies in free space of the block before the change or after it: a reader
// then neither follows it forever nor takes names for free space.
bool freeListIsWhole(const std::vector<unsigned char>& heap, const std::vector<FreeBlock>& before,
                     const std::vector<FreeBlock>& after) {
    const std::uint64_t size = addressAt(heap, 8);
    std::uint64_t head = addressAt(heap, 16);
    for (std::size_t blocks = 0; head != 1; ++blocks) {
        if (blocks > size / 16 || head + 16 > size) {
            return false;
        }
        const std::uint64_t length = addressAt(heap, 32 + head + 8);
        bool inFreeSpace = false;
        for (const std::vector<FreeBlock>* list : {&before, &after}) {
            for (const FreeBlock& f : *list) {
                inFreeSpace = inFreeSpace ||
                              (f.offset <= head && head + length <= f.offset + f.size);
            }
        }
        if (!inFreeSpace) {
            return false;
        }
        head = addressAt(heap, 32 + head);
    }
    return true;
}

TEST_F(HDF5WriteOrderTest, AHeapWrittenWithItsBlockInOneWriteIsRewrittenInPlaceAsABlockApart) {
    // Passes: splitCombinedHeaps, orderHeapRewrites (writesIntoBlock, keepOneFreeBlock,
    // switchFreeList, switchToNewFreeList). A small heap's prefix (at 100) and data block (at 132) come in one write;
    // rewritten in place and cut short, that write left the new free list over the old block's
    // bytes, and HDF5 followed it forever. Split, its steps leave a whole free list whatever
    // step a cut falls in and wherever in it.
    struct Case {
        const char* what;
        std::size_t blockSize;
        std::vector<FreeBlock> before;
        std::vector<FreeBlock> after;
        std::vector<std::pair<std::size_t, std::size_t>> names;  // the change's
        std::vector<std::pair<Address, std::size_t>> steps;      // address, size
        bool everyCutWhole;
    };
    const Case cases[] = {
        {"a name at the free block's start: the head moves within its 256 bytes, one byte",
         88,
         {{40, 1, 48}},
         {{56, 1, 32}},
         {{40, 56}},
         // the kept block's header, the interim prefix, the change, the prefix, the kept block
         {{204, 16}, {100, 32}, {172, 32}, {100, 32}, {204, 16}},
         true},
        {"the head changes in two bytes, switched through a block of the old list",
         1024,
         {{504, 272, 16}, {272, 768, 16}, {768, 1, 256}},
         {{768, 1, 256}},
         {{272, 288}, {504, 520}},
         {{916, 16}, {116, 1}, {117, 1}, {404, 248}, {100, 32}, {916, 16}},
         true},
        {"the new head is two bytes from the kept block's, switched through a new block",
         1024,
         {{768, 1, 256}},
         {{504, 304, 16}, {304, 800, 16}, {800, 1, 224}},
         {{768, 784}},
         {{948, 16}, {100, 32}, {436, 512}, {117, 1}, {116, 1}, {948, 16}},
         true},
        {"the head changes in two bytes and no block lies between: the prefix in one write",
         1024,
         {{504, 768, 16}, {768, 1, 256}},
         {{768, 1, 256}},
         {{504, 520}},
         {{916, 16}, {100, 32}, {636, 16}, {100, 32}, {916, 16}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        onDisk.clear();
        held.clear();
        std::vector<unsigned char> before = heapPrefix(132, c.blockSize, c.before.front().offset);
        const std::vector<unsigned char> oldBlock = heapBlock(c.blockSize, c.before, {});
        before.insert(before.end(), oldBlock.begin(), oldBlock.end());
        std::vector<unsigned char> after = heapPrefix(132, c.blockSize, c.after.front().offset);
        const std::vector<unsigned char> newBlock = heapBlock(c.blockSize, c.after, c.names);
        after.insert(after.end(), newBlock.begin(), newBlock.end());
        onDisk[100] = before;
        hold(100, H5FD_MEM_LHEAP, after);
        order();
        std::vector<std::pair<Address, std::size_t>> steps;
        for (const HDF5WriteOrder::Step& step : plan.steps) {
            steps.emplace_back(step.address, step.bytes->size());
        }
        EXPECT_EQ(c.steps, steps);

        // The heap on disk after each step, and after each cut of each step.
        std::vector<unsigned char> heap = before;
        for (std::size_t k = 0; k < plan.steps.size(); ++k) {
            const HDF5WriteOrder::Step& step = plan.steps[k];
            for (std::size_t cut = 0; cut <= step.bytes->size() && c.everyCutWhole; ++cut) {
                std::vector<unsigned char> torn = heap;
                std::copy_n(step.bytes->begin(), cut, torn.begin() + (step.address - 100));
                EXPECT_TRUE(freeListIsWhole(torn, c.before, c.after))
                    << "step " << k << " cut after " << cut << " bytes";
            }
            std::copy(step.bytes->begin(), step.bytes->end(), heap.begin() + (step.address - 100));
        }
        EXPECT_EQ(after, heap);
    }
}

TEST_F(HDF5WriteOrderTest, AHeapThatMovedIsWrittenBeforeItsPrefixAndItsOldBlockAfter) {
    // Passes: rankHeldWrites (heap data in new space), orderHeapRewrites.
    // The prefix at 100 had its data at 200; the data block moved to 5000 (space that held
    // nothing), and a new object header took the old block's space at 200.
    onDisk[100] = heapPrefix(200, 256, 40);
    onDisk[200] = std::vector<unsigned char>(256, 'n');
    hold(100, H5FD_MEM_LHEAP, heapPrefix(5000, 512, 300));
    hold(5000, H5FD_MEM_LHEAP, std::vector<unsigned char>(512, 'n'));
    hold(200, H5FD_MEM_OHDR, objectHeader());
    EXPECT_EQ((std::vector<Address>{5000, 100, 200}), order());
    EXPECT_TRUE(plan.interim.empty());
}

TEST_F(HDF5WriteOrderTest, AHeapMovedIntoAnotherHeapsOldBlockWaitsForThatHeapsPrefix) {
    // Pass: orderHeapRewrites, a block moved into recycled space.
    // Heap 1 (prefix 100) moved its data from 200 to 6000; heap 2 (prefix 400) moved its data
    // from 500 into heap 1's old block at 200, which heap 1's prefix on disk still references.
    onDisk[100] = heapPrefix(200, 256, 40);
    onDisk[200] = std::vector<unsigned char>(256, 'n');
    onDisk[400] = heapPrefix(500, 64, 8);
    onDisk[500] = std::vector<unsigned char>(64, 'o');
    hold(100, H5FD_MEM_LHEAP, heapPrefix(6000, 512, 300));
    hold(6000, H5FD_MEM_LHEAP, std::vector<unsigned char>(512, 'n'));
    hold(400, H5FD_MEM_LHEAP, heapPrefix(200, 128, 72));
    hold(200, H5FD_MEM_LHEAP, std::vector<unsigned char>(128, 'o'));
    EXPECT_EQ((std::vector<Address>{6000, 100, 200, 400}), order());
}

TEST_F(HDF5WriteOrderTest, ARecordInSpaceOfAnotherIsWrittenAfterThePrefixesThatLeaveIt) {
    // This process wrote a heap data block at 200, now moved to 6000; a new symbol-table node
    // and a B-tree node take its space before their parent links them.
    disk.remember(100, Kind::LocalHeapPrefix, heapPrefix(200, 1024, 40).data(), 32);
    disk.remember(200, Kind::LocalHeapData, std::vector<unsigned char>(1024, 'n').data(), 1024);
    onDisk[3000] = treeNode(1);
    expectNodesInTheOldBlockWrittenAfterThePrefixThatLeavesIt();
}

TEST_F(HDF5WriteOrderTest, ANodeOverARecordOfAnEarlierRunIsRecycledSpaceByItsSignature) {
    // As above, with the heap data block written by an earlier run: only its bytes on disk tell
    // that the nodes now held at 200 and 528 are written over another record, not rewritten in
    // place.
    onDisk[100] = heapPrefix(200, 1024, 40);
    onDisk[200] = std::vector<unsigned char>(1024, 'n');
    onDisk[3000] = treeNode(1);
    expectNodesInTheOldBlockWrittenAfterThePrefixThatLeavesIt();
}

TEST_F(HDF5WriteOrderTest, WritesPastTheEndOfTheDiskAndOnZerosAreNewObjectsWrittenFirst) {
    // Pass: rankHeldWrites, by origin.
    onDisk[0] = superblock(0, 8, 8, 100000);
    onDisk[1000] = symbolNode();
    hold(0, H5FD_MEM_SUPER, superblock(0, 8, 8, 200000));
    hold(1000, H5FD_MEM_BTREE, symbolNode());
    hold(50000, H5FD_MEM_BTREE, treeNode(0));     // zeros: nothing is there
    hold(150000, H5FD_MEM_OHDR, objectHeader());  // past the end the disk records
    hold(60000, H5FD_MEM_DRAW, std::vector<unsigned char>(16, 1));
    EXPECT_EQ((std::vector<Address>{60000, 50000, 150000, 0, 1000}), order());
}

TEST_F(HDF5WriteOrderTest, ANewHeaderChunkInAnOldHeapBlockIsWrittenBeforeTheChunkThatLinksIt) {
    // Pass: rankNewHeaderChunks. An object header (first chunk at 1000, continued at 3000)
    // gains a chunk at 5000, in space that a heap's old data block left, and that chunk one at
    // 6000 over other bytes of that block: without a signature, only the continuation that
    // the disk's chunk lacks tells that they are new.
    onDisk[1000] = headerChunk(true, 64, {{3000, 88}});
    onDisk[3000] = headerChunk(false, 88, {});
    onDisk[5000] = std::vector<unsigned char>(1200, 'n');
    hold(1000, H5FD_MEM_OHDR, headerChunk(true, 64, {{3000, 88}}));
    hold(3000, H5FD_MEM_OHDR, headerChunk(false, 88, {{5000, 80}}));
    hold(5000, H5FD_MEM_OHDR, headerChunk(false, 80, {{6000, 48}}));
    hold(6000, H5FD_MEM_OHDR, headerChunk(false, 48, {}));
    hold(9000, H5FD_MEM_BTREE, symbolNode());
    onDisk[9000] = symbolNode();
    EXPECT_EQ((std::vector<Address>{6000, 5000, 1000, 3000, 9000}), order());

    // A continuation that the disk's chunk already has leaves its chunk rewritten in place.
    onDisk[3000] = headerChunk(false, 88, {{5000, 80}});
    onDisk[5000] = headerChunk(false, 80, {{6000, 48}});
    onDisk[6000] = headerChunk(false, 48, {});
    EXPECT_EQ((std::vector<Address>{1000, 3000, 5000, 6000, 9000}), order());
}

TEST_F(HDF5WriteOrderTest, ACollectionGrownWhereItStandsIsWrittenAfterTheSuperblockThatCoversIt) {
    // Pass: rankHeldWrites, a global heap collection. The collection at 99000 grows from 4096 to
    // 8192 bytes past the end the disk records, and gains the string of an attribute of the
    // header at 2000; raw data of a dataset at 50000 is written first.
    onDisk[0] = superblock(0, 8, 8, 103096);
    onDisk[2000] = objectHeader();
    onDisk[99000] = collection(4096, {40});
    hold(0, H5FD_MEM_SUPER, superblock(0, 8, 8, 107192));
    hold(2000, H5FD_MEM_OHDR, objectHeader());
    hold(50000, H5FD_MEM_DRAW, std::vector<unsigned char>(64, 1));
    hold(99000, H5FD_MEM_DRAW, collection(8192, {40, 5000}));
    EXPECT_EQ((std::vector<Address>{50000, 0, 99000, 2000}), order());

    // One that loses an object (its attribute deleted) waits for every write that may stop
    // referencing it.
    hold(99000, H5FD_MEM_DRAW, collection(4096, {40}));
    onDisk[99000] = collection(4096, {40, 200});
    hold(9000, H5FD_MEM_BTREE, symbolNode());
    onDisk[9000] = symbolNode();
    EXPECT_EQ((std::vector<Address>{50000, 0, 2000, 9000, 99000}), order());
}

TEST(HDF5WriteOrderPlan, APlanMovedKeepsItsStepsPointingIntoItsOwnBytes) {
    // Pass: switchTreesToCopies makes interim steps; the plan returned by value is moved.
    static_assert(!std::is_copy_constructible<HDF5WriteOrder::Plan>::value,
                  "a plan's steps point into itself");
    HDF5WriteOrder::Plan plan;
    const std::vector<unsigned char>& kept = plan.keep({1, 2, 3});
    plan.steps.push_back({0, H5FD_MEM_SUPER, &kept});
    const HDF5WriteOrder::Plan moved = std::move(plan);
    EXPECT_EQ(&moved.interim.front(), moved.steps.front().bytes);
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), *moved.steps.front().bytes);
}

TEST(HDF5WriteOrderHold, OverlappingWritesMergeIntoOneWithTheNewestBytesLast) {
    std::map<Address, HDF5WriteOrder::HeldWrite> held;
    const auto hold = [&](Address address, std::size_t size, unsigned char value, Kind kind) {
        const std::vector<unsigned char> bytes(size, value);
        HDF5WriteOrder::hold(held, H5FD_MEM_OHDR, kind, address, bytes.data(), bytes.size());
    };
    hold(10, 10, 'a', Kind::ObjectHeader);
    hold(0, 5, 'z', Kind::ObjectHeader);  // apart
    hold(20, 4, 'c', Kind::ObjectHeader);  // adjacent, apart
    hold(15, 10, 'b', Kind::SymbolNode);  // over the end of the first and all of the third
    ASSERT_EQ(2u, held.size());
    EXPECT_EQ(std::vector<unsigned char>(5, 'z'), held.at(0).bytes);
    std::vector<unsigned char> merged(5, 'a');
    merged.insert(merged.end(), 10, 'b');
    EXPECT_EQ(merged, held.at(10).bytes);
    EXPECT_EQ(static_cast<int>(Kind::SymbolNode), static_cast<int>(held.at(10).kind));
    hold(12, 2, 'd', Kind::ObjectHeader);  // inside
    EXPECT_EQ('d', held.at(10).bytes[2]);
    EXPECT_EQ(15u, held.at(10).bytes.size());
}

TEST(HDF5WriteOrderChangedStretch, OnlyTheBytesThatDifferAreRewritten) {
    std::vector<unsigned char> before(1000, 'a');
    struct Case {
        std::size_t from, to, size;  // bytes [from, to) of a block of `size` differ
        std::size_t first, last;
    };
    const Case cases[] = {
        {0, 0, 1000, 1000, 1000},  // nothing changed
        {0, 1, 1000, 0, 1},         {999, 1000, 1000, 999, 1000},   {300, 700, 1000, 300, 700},
        {256, 257, 1000, 256, 257}, {1000, 1200, 1200, 1000, 1200},  // grown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        std::vector<unsigned char> after(c.size, 'a');
        for (std::size_t k = c.from; k < c.to; ++k) {
            after[k] = 'b';
        }
        const auto stretch = HDF5WriteOrder::changedStretch(before, after.data(), after.size());
        EXPECT_EQ(c.first, stretch.first);
        EXPECT_EQ(c.last, stretch.second);
    }
}

}  // namespace hdf5_write_order_test
