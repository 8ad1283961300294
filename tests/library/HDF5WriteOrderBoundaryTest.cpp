// The write order at the edges of records, on synthetic plans: a heap's data block that ends
// where another heap's begins is not the other's, so each heap is ordered as its own change
// asks and a heap whose block stays untouched gets no interim prefix; a group's B-tree leaf
// of a single child on disk that gains a second (its first symbol-table node split) is switched
// to copies of its nodes first, as any node that changes its children is, and a changing node
// two levels below another that changes is copied with it, not switched on its own; a global
// heap collection whose object changes size, or that loses an object after one whose size is
// not a multiple of 8, waits for the headers that stop referencing what it held.
#include "HDF5WriteOrder.h"
#include "SyntheticDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace hdf5_write_order_boundary_test {

using HDF5WriteOrder::Address;
using HDF5WriteOrder::Kind;
using synthetic::collection;
using synthetic::heapPrefix;
using synthetic::objectHeader;
using synthetic::putAddress;
using synthetic::treeNode;

// A heap data block of names only, without free space.
std::vector<unsigned char> heapData(std::size_t size, char letter) {
    return std::vector<unsigned char>(size, static_cast<unsigned char>(letter));
}

std::vector<unsigned char> symbolNode() {
    std::vector<unsigned char> bytes(328, 0x5a);
    std::memcpy(bytes.data(), "SNOD", 4);
    bytes[4] = 1;
    return bytes;
}

// A group's B-tree node (type 0) of the level given with children at the addresses given.
std::vector<unsigned char> superblock(Address end) {
    std::vector<unsigned char> bytes(96, 0);
    const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    std::memcpy(bytes.data(), signature, 8);
    bytes[13] = 8;
    bytes[14] = 8;
    putAddress(bytes, 40, end);
    return bytes;
}

class HDF5WriteOrderBoundary : public SyntheticDiskTest {};

TEST_F(HDF5WriteOrderBoundary, AHeapBlockRightAfterAnotherIsNotTheOthersRewrite) {
    // Heap 1 (prefix 100) keeps its data block at [200, 456) untouched; heap 2 (prefix 600)
    // moves its block from 2000 into new space at 456, where heap 1's ends. The new block is
    // written first, then the prefixes, each once: nothing of heap 1's block changes, so it
    // needs no interim prefix.
    onDisk[100] = heapPrefix(200, 256, 40);
    onDisk[200] = heapData(256, 'n');
    onDisk[600] = heapPrefix(2000, 64, 8);
    onDisk[2000] = heapData(64, 'o');
    hold(100, H5FD_MEM_LHEAP, heapPrefix(200, 256, 40));
    hold(600, H5FD_MEM_LHEAP, heapPrefix(456, 128, 72));
    hold(456, H5FD_MEM_LHEAP, heapData(128, 'o'));
    EXPECT_EQ((std::vector<Address>{456, 100, 600}), order());
    EXPECT_TRUE(plan.interim.empty());
}

TEST_F(HDF5WriteOrderBoundary, ALeafOfOneChildThatGainsASecondIsSwitchedToCopiesFirst) {
    // The leaf at 2000 lists the symbol-table node at 1000 alone; 1000 splits into a new node
    // at 9000, which the leaf now lists too. Written in place in any order, a stop between the
    // leaf and the old node would list the names moved to 9000 twice: the leaf is switched to a
    // copy of the tree on disk first and written last.
    onDisk[0] = superblock(100000);
    onDisk[1000] = symbolNode();
    onDisk[2000] = treeNode(0, {1000});
    hold(1000, H5FD_MEM_BTREE, symbolNode());
    hold(2000, H5FD_MEM_BTREE, treeNode(0, {1000, 9000}));
    hold(9000, H5FD_MEM_BTREE, symbolNode());
    const std::vector<Address> steps = order();
    EXPECT_GT(plan.scratchEnd, kScratch);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(2000u, steps.back());
    // The switch to the copies comes before the old node is rewritten.
    const auto firstLeaf = std::find(steps.begin(), steps.end(), Address{2000});
    const auto oldNode = std::find(steps.begin(), steps.end(), Address{1000});
    EXPECT_LT(firstLeaf, oldNode);
}

TEST_F(HDF5WriteOrderBoundary, ANodeTwoLevelsBelowAChangingRootIsCopiedWithItNotSwitchedAlone) {
    // The leaf at 2000 gains the new symbol-table node at 9000; its parent at 2800 keeps its
    // children, and the root at 3200 gains the new node at 7000. The root's switch covers the
    // leaf two levels down: the leaf is written once, in place, and the root twice, to the
    // copies first and back last.
    onDisk[0] = superblock(100000);
    onDisk[1000] = symbolNode();
    onDisk[1400] = symbolNode();
    onDisk[2000] = treeNode(0, {1000, 1400});
    onDisk[2600] = treeNode(0, {1800});
    onDisk[2800] = treeNode(1, {2000, 2600});
    onDisk[2900] = treeNode(1, {2400});
    onDisk[3200] = treeNode(2, {2800, 2900});
    hold(1000, H5FD_MEM_BTREE, symbolNode());
    hold(2000, H5FD_MEM_BTREE, treeNode(0, {1000, 9000, 1400}));
    hold(2800, H5FD_MEM_BTREE, treeNode(1, {2000, 2600}));
    hold(3200, H5FD_MEM_BTREE, treeNode(2, {2800, 7000, 2900}));
    hold(7000, H5FD_MEM_BTREE, treeNode(1, {2500}));
    hold(9000, H5FD_MEM_BTREE, symbolNode());
    const std::vector<Address> steps = order();
    EXPECT_GT(plan.scratchEnd, kScratch);
    EXPECT_EQ(1, std::count(steps.begin(), steps.end(), Address{2000}));
    EXPECT_EQ(2, std::count(steps.begin(), steps.end(), Address{3200}));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(3200u, steps.back());
}

TEST_F(HDF5WriteOrderBoundary, ACollectionThatLosesOrResizesAnObjectWaitsForTheHeaders) {
    // The collection at 99000 is rewritten where it stands with the header at 2000, whose
    // attributes reference its objects. One that only gains objects comes before the header;
    // one that loses an object, or whose object changes size, after it.
    const struct {
        const char* name;
        std::vector<std::size_t> before, after;  // its objects' sizes on disk and held
        bool afterTheHeader;
    } cases[] = {
        {"gains an object", {40}, {40, 200}, false},
        {"an object grows", {40, 200}, {40, 208}, true},
        {"an object shrinks", {40, 200}, {40, 192}, true},
        // 5 bytes padded to 8: object 2 begins at 40, not at 37.
        {"loses an object after one of 5 bytes", {5, 200}, {5}, true},
        {"gains an object after one of 5 bytes", {5}, {5, 200}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onDisk.clear();
        held.clear();
        onDisk[2000] = objectHeader();
        onDisk[99000] = collection(4096, c.before);
        hold(2000, H5FD_MEM_OHDR, objectHeader());
        hold(99000, H5FD_MEM_DRAW, collection(4096, c.after));
        const std::vector<Address> expected = c.afterTheHeader ? std::vector<Address>{2000, 99000}
                                                               : std::vector<Address>{99000, 2000};
        EXPECT_EQ(expected, order());
    }
}

}  // namespace hdf5_write_order_boundary_test
