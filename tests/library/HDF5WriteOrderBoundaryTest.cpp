// The write order at the edges of records, on synthetic plans: a heap's data block that ends
// where another heap's begins is not the other's, so each heap is ordered as its own change
// asks and a heap whose block stays untouched gets no interim prefix.
#include "HDF5WriteOrder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace hdf5_write_order_boundary_test {

using HDF5WriteOrder::Address;
using HDF5WriteOrder::Kind;

void putAddress(std::vector<unsigned char>& bytes, std::size_t at, std::uint64_t value) {
    for (int k = 0; k < 8; ++k) {
        bytes[at + k] = static_cast<unsigned char>(value >> (8 * k));
    }
}

// III.D: a local heap's prefix, version 0, with its data block's size, free list and address.
std::vector<unsigned char> heapPrefix(Address dataAddress, std::uint64_t dataSize,
                                      std::uint64_t freeList) {
    std::vector<unsigned char> bytes(32, 0);
    std::memcpy(bytes.data(), "HEAP", 4);
    putAddress(bytes, 8, dataSize);
    putAddress(bytes, 16, freeList);
    putAddress(bytes, 24, dataAddress);
    return bytes;
}

// A heap data block of names only, without free space.
std::vector<unsigned char> heapData(std::size_t size, char letter) {
    return std::vector<unsigned char>(size, static_cast<unsigned char>(letter));
}

class HDF5WriteOrderBoundary : public testing::Test {
protected:
    void SetUp() override {
        disk.end = 100000;
        disk.read = [this](Address address, std::size_t size, unsigned char* bytes) {
            std::memset(bytes, 0, size);
            for (const auto& [at, record] : onDisk) {
                for (std::size_t k = 0; k < record.size(); ++k) {
                    if (at + k >= address && at + k < address + size) {
                        bytes[at + k - address] = record[k];
                    }
                }
            }
            return true;
        };
    }

    void hold(Address address, H5FD_mem_t type, std::vector<unsigned char> bytes) {
        const Kind kind = HDF5WriteOrder::classify(type, bytes.data(), bytes.size()).kind;
        held[address] = {type, kind, std::move(bytes)};
    }

    std::vector<Address> order() {
        plan = HDF5WriteOrder::order(held, disk, kScratch);
        std::vector<Address> addresses;
        for (const HDF5WriteOrder::Step& step : plan.steps) {
            addresses.push_back(step.address);
        }
        return addresses;
    }

    static constexpr Address kScratch = 200001;

    std::map<Address, std::vector<unsigned char>> onDisk;
    HDF5WriteOrder::Disk disk;
    std::map<Address, HDF5WriteOrder::HeldWrite> held;
    HDF5WriteOrder::Plan plan;
};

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

}  // namespace hdf5_write_order_boundary_test
