#pragma once

// A disk of synthetic records for the tests of the write order: records at their addresses below
// 100,000 and zeros elsewhere, the writes held over it, and the addresses of the planned steps.
#include "HDF5WriteOrder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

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
