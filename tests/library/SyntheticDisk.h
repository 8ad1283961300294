#pragma once

// A disk of synthetic records for the tests of the write order: records at their addresses below
// 100,000 and zeros elsewhere, the writes held over it, and the addresses of the planned steps.
#include "HDF5WriteOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

// The records of the format, as the tests build them.
namespace synthetic {

using HDF5WriteOrder::Address;

inline void putAddress(std::vector<unsigned char>& bytes, std::size_t at, std::uint64_t value) {
    for (int k = 0; k < 8; ++k) {
        bytes[at + k] = static_cast<unsigned char>(value >> (8 * k));
    }
}

inline std::vector<unsigned char> heapPrefix(Address dataAddress, std::uint64_t dataSize,
                                             std::uint64_t freeList) {
    std::vector<unsigned char> bytes(32, 0);
    std::memcpy(bytes.data(), "HEAP", 4);
    putAddress(bytes, 8, dataSize);
    putAddress(bytes, 16, freeList);
    putAddress(bytes, 24, dataAddress);
    return bytes;
}

inline std::vector<unsigned char> objectHeader() {
    std::vector<unsigned char> bytes(272, 0x33);
    bytes[0] = 1;
    bytes[1] = 0;
    return bytes;
}

// A global heap collection of `size` bytes holding objects 1, 2, ... of the sizes given, then
// its free space.
inline std::vector<unsigned char> collection(std::size_t size,
                                             const std::vector<std::size_t>& objects) {
    std::vector<unsigned char> bytes(size, 0);
    std::memcpy(bytes.data(), "GCOL", 4);
    bytes[4] = 1;
    putAddress(bytes, 8, size);
    std::size_t at = 16;
    for (std::size_t k = 0; k < objects.size(); ++k) {
        bytes[at] = static_cast<unsigned char>(k + 1);
        bytes[at + 2] = 1;
        putAddress(bytes, at + 8, objects[k]);
        std::memset(&bytes[at + 16], 's', objects[k]);
        at += 16 + (objects[k] + 7) / 8 * 8;
    }
    putAddress(bytes, at + 8, size - at);  // object 0, the free space
    return bytes;
}

inline std::vector<unsigned char> treeNode(unsigned char level,
                                           const std::vector<Address>& children) {
    std::vector<unsigned char> bytes(24 + 8 + 32 * 16, 0);
    std::memcpy(bytes.data(), "TREE", 4);
    bytes[5] = level;
    bytes[6] = static_cast<unsigned char>(children.size());
    for (std::size_t k = 0; k < children.size(); ++k) {
        putAddress(bytes, 24 + 16 * k, 8 * k);  // the key before the child
        putAddress(bytes, 32 + 16 * k, children[k]);
    }
    return bytes;
}

}  // namespace synthetic

class SyntheticDiskTest : public testing::Test {
protected:
    using Address = HDF5WriteOrder::Address;

    void SetUp() override {
        const auto read = [this](Address address, std::size_t size, unsigned char* bytes) {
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
        disk = HDF5WriteOrder::Disk(read, 100000);
    }

    void hold(Address address, H5FD_mem_t type, std::vector<unsigned char> bytes) {
        const HDF5WriteOrder::Kind kind =
            HDF5WriteOrder::classify(type, bytes.data(), bytes.size()).kind;
        held[address] = {type, kind, std::move(bytes)};
    }

    // The addresses of the steps, in their order.
    std::vector<Address> order() {
        plan = HDF5WriteOrder::order(held, disk, kScratch);
        std::vector<Address> addresses;
        for (const HDF5WriteOrder::Step& step : plan.steps) {
            addresses.push_back(step.address);
        }
        return addresses;
    }

    static constexpr Address kScratch = 200001;  // the library's end of allocation

    std::map<Address, std::vector<unsigned char>> onDisk;
    HDF5WriteOrder::Disk disk;
    std::map<Address, HDF5WriteOrder::HeldWrite> held;
    HDF5WriteOrder::Plan plan;
};
