// HDF5File's refusals of sizes it cannot take (suite HDF5FileReliability), on files that are valid
// but unusual and on memory that runs out: attribute readers that read exactly one value, readers
// of datasets too large for memory, and a matrix whose row-major copy cannot be had. The odd files
// are written here with HDF5's own interface; whatever could crash, or needs a resource limit,
// runs in a child process. A full disk: HDF5FileSpaceReservationTest.cpp and
// HDF5FileFullDiskTest.cpp; a failing close: HDF5FileCloseFailureTest.cpp; a killed process:
// HDF5FileStopPointTest.cpp.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "HDF5FileSupport.h"
#include "LogCapture.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Under AddressSanitizer an allocation that cannot be had would end the program instead of
// returning null, which the readers must turn into their own exception.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace hdf5_file_reliability_test {

class HDF5FileReliability : public testing::Test {
protected:
    void SetUp() override {
        fileName = testScratchName("hdf5FileReliability_") + ".hdf5";
        std::remove(fileName.c_str());
        // The probes that are meant to fail would otherwise print the library's error stack.
        H5::Exception::dontPrint();
        clearCapturedLog();
    }

    void TearDown() override { std::remove(fileName.c_str()); }

    std::string fileName;
};

// ---- Attributes that hold other than one value ------------------------------------------------

struct AttributeShape {
    const char* name;
    H5S_class_t kind;
    std::vector<hsize_t> dimensions;
    const char* elements;  // the count named in the refusal; null for a single value
};

const AttributeShape kAttributeShapes[] = {
    {"scalar", H5S_SCALAR, {}, nullptr},        // as HDF5File writes them
    {"oneElement", H5S_SIMPLE, {1}, nullptr},   // one value all the same
    {"oneByOne", H5S_SIMPLE, {1, 1}, nullptr},  // one value all the same
    {"thousand", H5S_SIMPLE, {1000}, "1000"},   // 8000 bytes onto a double
    {"twoByThree", H5S_SIMPLE, {2, 3}, "6"},    // a matrix
    {"empty", H5S_NULL, {}, "0"},               // no value at all
    {"zeroLength", H5S_SIMPLE, {0}, "0"},       // a list without elements
};

H5::DataSpace spaceOf(const AttributeShape& shape) {
    if (shape.kind == H5S_SIMPLE) {
        return H5::DataSpace(static_cast<int>(shape.dimensions.size()), shape.dimensions.data());
    }
    return H5::DataSpace(shape.kind);
}

// Every element of the attribute holds the value.
template <typename T>
void writeFilledAttribute(H5::H5Object& object, const std::string& name,
                          const AttributeShape& shape, const H5::PredType& type, T value) {
    const H5::DataSpace space = spaceOf(shape);
    H5::Attribute attribute = object.createAttribute(name, type, space);
    if (shape.kind != H5S_NULL && space.getSimpleExtentNpoints() > 0) {
        std::vector<T> values(static_cast<std::size_t>(space.getSimpleExtentNpoints()), value);
        attribute.write(type, values.data());
    }
}

TEST_F(HDF5FileReliability, AttributeReadersReadOneValueAndRefuseEveryOtherSize) {
    // A PSF library whose map carries its orientation in attributes of every shape.
    const std::string group = "T6000/ar12625";
    {
        H5::H5File raw(fileName, H5F_ACC_TRUNC);
        H5::Group parent = raw.createGroup("/T6000");
        H5::Group psfGroup = raw.createGroup("/" + group);
        const hsize_t mapDimensions[2] = {2, 2};
        H5::DataSet map = psfGroup.createDataSet("az0", H5::PredType::NATIVE_FLOAT,
                                                 H5::DataSpace(2, mapDimensions));
        for (const AttributeShape& shape : kAttributeShapes) {
            writeFilledAttribute(map, std::string("orientation_") + shape.name, shape,
                                 H5::PredType::NATIVE_DOUBLE, 12.5);
            writeFilledAttribute(psfGroup, std::string("double_") + shape.name, shape,
                                 H5::PredType::NATIVE_DOUBLE, 12.5);
            writeFilledAttribute(psfGroup, std::string("int_") + shape.name, shape,
                                 H5::PredType::NATIVE_INT, 7);
        }
    }

    // Before the check, the library wrote every element onto the reader's single local value.
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        HDF5File file(fileName, true);
        for (const AttributeShape& shape : kAttributeShapes) {
            const std::string suffix = std::string("_") + shape.name;
            report += outcomeOf([&] {
                          return std::to_string(file.readDoubleDatasetAttribute(
                              group, "az0", "orientation" + suffix));
                      }) +
                      "\n";
            report +=
                outcomeOf([&] {
                    return std::to_string(file.readDoubleGroupAttribute(group, "double" + suffix));
                }) +
                "\n";
            report +=
                outcomeOf([&] {
                    return std::to_string(file.readIntegerGroupAttribute(group, "int" + suffix));
                }) +
                "\n";
        }
    });

    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "the reading child " << describeStatus(outcome.status) << "\n"
        << outcome.report;
    const std::vector<std::string> lines = linesOf(outcome.report);
    ASSERT_EQ(3 * std::size(kAttributeShapes), lines.size()) << outcome.report;
    for (std::size_t k = 0; k < std::size(kAttributeShapes); ++k) {
        const AttributeShape& shape = kAttributeShapes[k];
        SCOPED_TRACE(shape.name);
        const std::string suffix = std::string("_") + shape.name;
        const std::string holds =
            shape.elements ? std::string(" holds ") + shape.elements + " elements, not one" : "";
        const std::string inFile = " for HDF5 file " + fileName;
        if (shape.elements) {
            EXPECT_EQ("H5AttributeException: HDF5File: Attribute (orientation" + suffix +
                          ") of the dataset az0 in the group " + group + inFile + holds,
                      lines[3 * k]);
            EXPECT_EQ("H5AttributeException: HDF5File: Attribute (double" + suffix +
                          ") in the group " + group + inFile + holds,
                      lines[3 * k + 1]);
            EXPECT_EQ("H5AttributeException: HDF5File: Attribute (int" + suffix +
                          ") in the group " + group + inFile + holds,
                      lines[3 * k + 2]);
        } else {
            EXPECT_EQ("value " + std::to_string(12.5), lines[3 * k]);
            EXPECT_EQ("value " + std::to_string(12.5), lines[3 * k + 1]);
            EXPECT_EQ("value 7", lines[3 * k + 2]);
        }
    }
}

// ---- Datasets too large for memory ------------------------------------------------------------

enum class Reader { Matrix, Doubles, Unsigneds };

struct HugeDataset {
    const char* name;
    std::vector<hsize_t> dimensions;
    Reader reader;
};

// The element count or its size in bytes overflows 64 bits. A count that wrapped to 0 made the
// reader index an empty buffer; a byte count beyond what a vector can hold raised
// std::length_error. Chunked datasets of which no chunk is written: each is a file of a few KiB.
const std::vector<HugeDataset> kOverflowingDatasets = {
    {"square2p32", {1ull << 32, 1ull << 32}, Reader::Matrix},
    {"wide2p33", {1ull << 31, 1ull << 33}, Reader::Matrix},
    {"row2p62", {1, 1ull << 62}, Reader::Matrix},
    {"doubles2p62", {1ull << 62}, Reader::Doubles},
    {"unsigneds2p62", {1ull << 62}, Reader::Unsigneds},
};

// 2^62 bytes: the size fits, but no allocator provides it; the reader must not let
// std::bad_alloc out.
const std::vector<HugeDataset> kUnallocatableDatasets = {
    {"square2p30", {1ull << 30, 1ull << 30}, Reader::Matrix},
    {"doubles2p59", {1ull << 59}, Reader::Doubles},
    {"unsigneds2p60", {1ull << 60}, Reader::Unsigneds},
};

void writeUnwrittenChunkedDataset(H5::Group& group, const HugeDataset& huge) {
    const int rank = static_cast<int>(huge.dimensions.size());
    std::vector<hsize_t> chunk;
    for (const hsize_t dimension : huge.dimensions) {
        chunk.push_back(std::min<hsize_t>(dimension, 1024));
    }
    H5::DSetCreatPropList properties;
    properties.setChunk(rank, chunk.data());
    const H5::PredType& type = huge.reader == Reader::Doubles     ? H5::PredType::NATIVE_DOUBLE
                               : huge.reader == Reader::Unsigneds ? H5::PredType::NATIVE_UINT
                                                                  : H5::PredType::NATIVE_FLOAT;
    group.createDataSet(huge.name, type, H5::DataSpace(rank, huge.dimensions.data()), properties);
}

// "(4294967296, 4294967296)"
std::string dimensionsText(const std::vector<hsize_t>& dimensions) {
    std::string text = "(";
    for (std::size_t k = 0; k < dimensions.size(); ++k) {
        text += (k == 0 ? "" : ", ") + std::to_string(dimensions[k]);
    }
    return text + ")";
}

// Writes the datasets, and two that are read: "/Huge/small" of 3 x 4, which reads as its fill
// value, and "/Huge/noColumns" of 2^40 x 0. Reads each of the datasets into a target with content.
// The reads run in a child, which reports for each dataset the outcome and whether the target kept
// its content and the refusal was logged once.
ChildOutcome readHugeDatasetsInChild(const std::string& fileName,
                                     const std::vector<HugeDataset>& datasets) {
    {
        H5::H5File raw(fileName, H5F_ACC_TRUNC);
        H5::Group group = raw.createGroup("/Huge");
        for (const HugeDataset& huge : datasets) {
            writeUnwrittenChunkedDataset(group, huge);
        }
        writeUnwrittenChunkedDataset(group, {"small", {3, 4}, Reader::Matrix});
        // No columns, but 2^40 rows: a copy of no values must not loop over every row.
        const hsize_t noColumns[2] = {1ull << 40, 0};
        const hsize_t unlimited[2] = {1ull << 40, H5S_UNLIMITED};
        const hsize_t chunk[2] = {1024, 1};
        H5::DSetCreatPropList properties;
        properties.setChunk(2, chunk);
        group.createDataSet("noColumns", H5::PredType::NATIVE_FLOAT,
                            H5::DataSpace(2, noColumns, unlimited), properties);
    }
    const arma::Mat<float> presetMatrix = {{1.5f, 2.5f}, {3.5f, 4.5f}};
    const std::vector<double> presetDoubles = {1.5, 2.5};
    const std::vector<unsigned int> presetUnsigneds = {15u, 25u};
    return runInChild([&](ChildReport& report) {
        HDF5File file(fileName, true);
        for (const HugeDataset& huge : datasets) {
            arma::Mat<float> matrix = presetMatrix;
            std::vector<double> doubles = presetDoubles;
            std::vector<unsigned int> unsigneds = presetUnsigneds;
            clearCapturedLog();
            const std::string result = outcomeOf([&] {
                switch (huge.reader) {
                    case Reader::Matrix:
                        file.readArray("/Huge", huge.name, matrix);
                        break;
                    case Reader::Doubles:
                        file.readArray("/Huge", huge.name, doubles);
                        break;
                    case Reader::Unsigneds:
                        file.readArray("/Huge", huge.name, unsigneds);
                        break;
                }
                return std::string("read");
            });
            const bool unchanged =
                matrix.n_rows == 2 && matrix.n_cols == 2 &&
                arma::all(arma::vectorise(matrix) == arma::vectorise(presetMatrix)) &&
                doubles == presetDoubles && unsigneds == presetUnsigneds;
            const std::string message = result.substr(result.find(": ") + 2);
            report += result + "\n" + (unchanged ? "unchanged" : "changed") + ", logged " +
                      std::to_string(countErrors(message)) + "\n";
        }
        arma::Mat<float> small = presetMatrix;
        file.readArray("/Huge", "small", small);
        report += std::to_string(small.n_rows) + "x" + std::to_string(small.n_cols) +
                  (arma::all(arma::vectorise(small) == 0.0f) ? " zeros" : " not zeros") + "\n";
        arma::Mat<float> empty = presetMatrix;
        file.readArray("/Huge", "noColumns", empty);
        report += std::to_string(empty.n_rows) + "x" + std::to_string(empty.n_cols) + "\n";
    });
}

void expectEachRefusedAsTooLarge(const ChildOutcome& outcome,
                                 const std::vector<HugeDataset>& datasets) {
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "the reading child " << describeStatus(outcome.status) << "\n"
        << outcome.report;
    const std::vector<std::string> lines = linesOf(outcome.report);
    ASSERT_EQ(2 * datasets.size() + 2, lines.size()) << outcome.report;
    for (std::size_t k = 0; k < datasets.size(); ++k) {
        const HugeDataset& huge = datasets[k];
        SCOPED_TRACE(huge.name);
        EXPECT_EQ("H5DatasetException: HDF5File::readArray(): /Huge/" + std::string(huge.name) +
                      " of dimensions " + dimensionsText(huge.dimensions) +
                      " does not fit in memory.",
                  lines[2 * k]);
        EXPECT_EQ("unchanged, logged 1", lines[2 * k + 1]);
    }
    EXPECT_EQ("3x4 zeros", lines[2 * datasets.size()]);
    EXPECT_EQ("1099511627776x0", lines.back());
}

TEST_F(HDF5FileReliability, DatasetsWhoseSizeOverflowsAreRefusedBeforeAnythingIsAllocated) {
    expectEachRefusedAsTooLarge(readHugeDatasetsInChild(fileName, kOverflowingDatasets),
                                kOverflowingDatasets);
}

TEST_F(HDF5FileReliability, DatasetsNoBufferCanHoldAreRefusedAndLeaveTheTargetAsItWas) {
    expectEachRefusedAsTooLarge(readHugeDatasetsInChild(fileName, kUnallocatableDatasets),
                                kUnallocatableDatasets);
}

// ---- A matrix whose copy does not fit in memory ------------------------------------------------

// Bytes of address space this process has mapped.
[[maybe_unused]] double mappedBytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0.0;
    statm >> pages;
    return pages * static_cast<double>(sysconf(_SC_PAGE_SIZE));
}

TEST_F(HDF5FileReliability, AMatrixWhoseCopyCannotBeHadIsRefusedBeforeItsDatasetExists) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    // The matrix fits under the limit, its row-major copy does not: the write is refused before
    // the dataset exists, rather than leaving one that reads as zeros.
    const std::string expected =
        "H5FileException: HDF5File::writeArray(): not enough memory for "
        "the 67108864-byte copy of array /G/big in HDF5 file " +
        fileName;
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        HDF5File file(fileName, false);
        file.createGroup("/G");
        const rlim_t limit = static_cast<rlim_t>(mappedBytes()) + (rlim_t{96} << 20);
        const rlimit memory{limit, limit};
        setrlimit(RLIMIT_AS, &memory);
        arma::Mat<float> big(4096, 4096, arma::fill::ones);
        report += outcomeOf([&] {
                      file.writeArray("/G", "big", big);
                      return std::string("written");
                  }) +
                  "\n";
        report += std::string(file.hasDataset("/G", "big") ? "dataset" : "no dataset") + "\n";
        arma::Mat<float> small = {{1, 2}, {3, 4}};
        file.writeArray("/G", "small", small);
        report += "small written\n";
    });
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describeStatus(outcome.status) << "\n"
        << outcome.report;
    EXPECT_EQ((std::vector<std::string>{expected, "no dataset", "small written"}),
              linesOf(outcome.report));
    H5::H5File raw(fileName, H5F_ACC_RDONLY);
    EXPECT_EQ((std::vector<float>{1, 3, 2, 4}), [&] {
        arma::Mat<float> back = readMatrix(raw, "/G/small");
        return std::vector<float>(back.begin(), back.end());
    }());
#endif
}

}  // namespace hdf5_file_reliability_test
