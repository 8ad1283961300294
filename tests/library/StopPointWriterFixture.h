#pragma once

// The fixture and helpers of the HDF5File tests that run stopPointWriter images (a group and 16
// images of 64 x 64 floats) in a child process with the write fault shim preloaded, and read the
// file it leaves with HDF5's own interface, as h5dump reads it.
#include "ChildProcess.h"
#include "TestScratch.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace stop_point_writer_fixture {

constexpr int kImages = 16;

inline std::vector<std::string> reportedImages(const std::string& report) {
    std::vector<std::string> images;
    for (const std::string& line : linesOf(report)) {
        if (line.rfind("written ", 0) == 0) {
            images.push_back(line.substr(8));
        }
    }
    return images;
}

// Image k ("/Images/imageKK") holds k + 0.5 in each of its side x side values.
inline void expectImagesInFile(const std::string& fileName, const std::vector<std::string>& images,
                               int side = 64) {
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0) << fileName;
    for (const std::string& path : images) {
        SCOPED_TRACE(path);
        const float expected = std::stoi(path.substr(std::string("/Images/image").size())) + 0.5f;
        std::vector<float> values(side * side);
        const hid_t dataset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
        EXPECT_GE(dataset, 0);
        if (dataset >= 0) {
            EXPECT_GE(
                H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()),
                0);
            EXPECT_EQ(std::vector<float>(side * side, expected), values);
            H5Dclose(dataset);
        }
    }
    H5Fclose(file);
}

inline std::string contentOf(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names a group lists, each with the object it points to, in the order of its tree.
inline std::vector<std::pair<std::string, haddr_t>> linksOf(const std::string& fileName,
                                                            const std::string& group) {
    std::vector<std::pair<std::string, haddr_t>> links;
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) {
        return links;
    }
    const hid_t opened = H5Gopen2(file, group.c_str(), H5P_DEFAULT);
    if (opened >= 0) {
        H5Literate(
            opened, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
            [](hid_t, const char* name, const H5L_info_t* info, void* data) -> herr_t {
                static_cast<std::vector<std::pair<std::string, haddr_t>>*>(data)->emplace_back(
                    name, info->type == H5L_TYPE_HARD ? info->u.address : HADDR_UNDEF);
                return 0;
            },
            &links);
        H5Gclose(opened);
    }
    H5Fclose(file);
    return links;
}

// The names a group lists more than once; each must point to one object.
inline std::vector<std::string> namesListedTwice(const std::string& fileName,
                                                 const std::string& group) {
    std::map<std::string, haddr_t> seen;
    std::vector<std::string> twice;
    for (const auto& [name, address] : linksOf(fileName, group)) {
        const auto [it, first] = seen.emplace(name, address);
        if (!first) {
            twice.push_back(name);
            EXPECT_EQ(it->second, address) << name << " points to two objects";
        }
    }
    return twice;
}

constexpr rlim_t kFileSizeLimitBytes = 256 * 1024;
constexpr int kMostWrites = 2000;  // far beyond what the file-size limit lets through
constexpr int kArrayLength = 1000;

inline std::vector<double> arrayNumbered(int k) {
    return std::vector<double>(kArrayLength, k + 0.25);
}

// The names "written <k>" of the report, in order.
inline std::vector<int> writtenNumbers(const std::string& report) {
    std::vector<int> numbers;
    for (const std::string& name : reportedImages(report)) {
        numbers.push_back(std::stoi(name));
    }
    return numbers;
}

// A scratch output per test, and stopPointWriter images run on it. The prefix is that of the file
// these tests came from, so that their scratch names stay as they were.
class StopPointWriterFixture : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileDurability_") + ".hdf5";
        std::remove(fileName.c_str());
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    // stopPointWriter images, with the shim and the settings given.
    ChildOutcome runWriter(const std::vector<std::string>& settings,
                           rlim_t fileSizeLimit = RLIM_INFINITY) {
        std::remove(fileName.c_str());
        std::vector<std::string> environment = {
            std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
            // The shim comes before the sanitizers' runtime of an instrumented writer.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
        environment.insert(environment.end(), settings.begin(), settings.end());
        return runProgram({KORVAN_STOP_POINT_WRITER, "images", fileName}, environment,
                          fileSizeLimit);
    }

    bool fileExists() const {
        struct stat status;
        return stat(fileName.c_str(), &status) == 0;
    }

    std::string fileName;
};

}  // namespace stop_point_writer_fixture
