// HDF5File on files that are valid but unusual, on a disk that fills and in a process that is
// killed: attribute readers that read exactly one value, readers of datasets too large for
// memory, a file that is closed once whatever the library reports, and writes that are on disk
// when they return. The odd files are written here with HDF5's own interface; whatever could
// crash, or needs a resource limit or a kill, runs in a child process.
#include "ChildProcess.h"
#include "Detector.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "LogCapture.h"
#include "SimulationChain.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Under AddressSanitizer an allocation that cannot be had would end the program instead of
// returning null, which the readers must turn into their own exception.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace hdf5_file_reliability_test {

// What a call of the readers ended with, as one line of a report.
std::string outcomeOf(const std::function<std::string()>& call) {
    // Every outcome becomes one line of a report: a returned value gets the prefix "value ", and
    // each exception gets the name of the first handler below that matches it, tried in order,
    // with H5::Exception last and reported through getDetailMsg().
    try {
        // A call returning std::to_string(12.5) gives "value 12.500000", the same text the
        // expectations build with std::to_string.
        return "value " + call();
    } catch (const H5AttributeException& exception) {
        return std::string("H5AttributeException: ") + exception.what();
    } catch (const H5DatasetException& exception) {
        return std::string("H5DatasetException: ") + exception.what();
    } catch (const H5FileException& exception) {
        return std::string("H5FileException: ") + exception.what();
    } catch (const std::exception& exception) {
        // An exception that none of the three handlers above catches, such as a std::bad_alloc or
        // std::length_error, lands here; the huge-dataset tests expect only the H5DatasetException
        // line, so this prefix makes them fail.
        return std::string("other exception: ") + exception.what();
    } catch (const H5::Exception& exception) {
        return "HDF5 exception: " + exception.getDetailMsg();
    }
}

// Each test gets a scratch HDF5 name and a catalogue name that share one stem, so two tests never
// meet on the same file.
class HDF5FileReliability : public testing::Test {
protected:
    void SetUp() override {
        // For the stem this returns, fileName is "<stem>.hdf5" and catalogueName is
        // "<stem>_stars.txt".
        const std::string test = testScratchName("hdf5FileReliability_");
        fileName = test + ".hdf5";
        catalogueName = test + "_stars.txt";
        // Removed first, so that a file left by an earlier run, for instance by a child killed
        // with the file open, cannot change what this test creates or reads.
        std::remove(fileName.c_str());
        // The probes that are meant to fail would otherwise print the library's error stack.
        H5::Exception::dontPrint();
        // The counts that countErrors gives later include only what this test logged.
        clearCapturedLog();
    }

    void TearDown() override {
        // TearDown runs after a failure as well, so neither scratch file outlives the test.
        std::remove(fileName.c_str());
        std::remove(catalogueName.c_str());
    }

    std::string fileName;
    std::string catalogueName;
};

// ---- Attributes that hold other than one value ------------------------------------------------

struct AttributeShape {
    // Suffix of the attribute names, for example "orientation_twoByThree".
    const char* name;
    // H5S_SCALAR, H5S_SIMPLE or H5S_NULL; only H5S_SIMPLE uses the dimensions.
    H5S_class_t kind;
    std::vector<hsize_t> dimensions;
    const char* elements;  // the count named in the refusal; null for a single value
};

// Three shapes hold exactly one value and must read back; the other four must be refused, and the
// text named in elements is their point count: 1000, 2*3 = 6, and 0 for both the null space and
// the zero-length list.
const AttributeShape kAttributeShapes[] = {
    {"scalar", H5S_SCALAR, {}, nullptr},        // as HDF5File writes them
    {"oneElement", H5S_SIMPLE, {1}, nullptr},   // one value all the same
    {"oneByOne", H5S_SIMPLE, {1, 1}, nullptr},  // one value all the same
    {"thousand", H5S_SIMPLE, {1000}, "1000"},   // 8000 bytes onto a double
    {"twoByThree", H5S_SIMPLE, {2, 3}, "6"},    // a matrix
    {"empty", H5S_NULL, {}, "0"},               // no value at all
    {"zeroLength", H5S_SIMPLE, {0}, "0"},       // a list without elements
};

// A simple space is built from its rank and extents, so {2, 3} gives rank 2 with 6 points; scalar
// and null spaces take no extents.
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
    // The attribute is created in every case, so every reader finds its name, and only its shape
    // decides the outcome.
    const H5::DataSpace space = spaceOf(shape);
    H5::Attribute attribute = object.createAttribute(name, type, space);
    // The null space and the {0} list have no points, so they are created and left without data.
    if (shape.kind != H5S_NULL && space.getSimpleExtentNpoints() > 0) {
        // One copy of the value per point, for example 1000 copies of 12.5 for "thousand", so the
        // three single-value shapes read back exactly 12.5 or 7.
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
        // The 2x2 float dataset az0 only carries attributes; its data is never written or read.
        const hsize_t mapDimensions[2] = {2, 2};
        H5::DataSet map = psfGroup.createDataSet("az0", H5::PredType::NATIVE_FLOAT,
                                                 H5::DataSpace(2, mapDimensions));
        // Each shape gets three attributes, a double on the dataset and a double and an int on the
        // group, so every reader meets every shape.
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
            // Each probe adds exactly one line, so the report holds three lines per shape in a
            // fixed order: dataset double, group double, group int.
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

    // A child that did not exit with 0 leaves the line counts below meaningless, so this is an
    // assertion and not an expectation.
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "the reading child " << describeStatus(outcome.status) << "\n"
        << outcome.report;
    const std::vector<std::string> lines = linesOf(outcome.report);
    // Seven shapes times three readers: 21 lines.
    ASSERT_EQ(3 * std::size(kAttributeShapes), lines.size()) << outcome.report;
    for (std::size_t k = 0; k < std::size(kAttributeShapes); ++k) {
        const AttributeShape& shape = kAttributeShapes[k];
        SCOPED_TRACE(shape.name);
        const std::string suffix = std::string("_") + shape.name;
        // For "twoByThree" this is " holds 6 elements, not one"; for the single-value shapes it
        // stays empty and is not used.
        const std::string holds =
            shape.elements ? std::string(" holds ") + shape.elements + " elements, not one" : "";
        const std::string inFile = " for HDF5 file " + fileName;
        if (shape.elements) {
            // A dataset attribute names its dataset and group in the message; the two group
            // attributes below name only the group.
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
            // std::to_string(12.5) gives the same "12.500000" as the child did, so the comparison
            // does not depend on how a double is printed.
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
    // Extents in HDF5 order, the first one counting rows.
    std::vector<hsize_t> dimensions;
    // Which readArray overload reads the dataset, and through it which element type the dataset is
    // written with.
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

// Chunks are capped at 1024 per extent, for example {1024, 1024} for square2p32 and {1, 1024} for
// row2p62, and since no chunk is ever written the file stays a few KiB however large the extents
// are.
void writeUnwrittenChunkedDataset(H5::Group& group, const HugeDataset& huge) {
    const int rank = static_cast<int>(huge.dimensions.size());
    std::vector<hsize_t> chunk;
    for (const hsize_t dimension : huge.dimensions) {
        chunk.push_back(std::min<hsize_t>(dimension, 1024));
    }
    H5::DSetCreatPropList properties;
    properties.setChunk(rank, chunk.data());
    // Doubles and unsigned ints match their readers; the matrix reader gets floats, as its target
    // is an arma::Mat<float>.
    const H5::PredType& type = huge.reader == Reader::Doubles     ? H5::PredType::NATIVE_DOUBLE
                               : huge.reader == Reader::Unsigneds ? H5::PredType::NATIVE_UINT
                                                                  : H5::PredType::NATIVE_FLOAT;
    // No data is written, so any part that is read gives the fill value, which by HDF5's default
    // is zero, as the "3x4 zeros" line expects.
    group.createDataSet(huge.name, type, H5::DataSpace(rank, huge.dimensions.data()), properties);
}

// "(4294967296, 4294967296)"
std::string dimensionsText(const std::vector<hsize_t>& dimensions) {
    // {1, 2^62} gives "(1, 4611686018427387904)", the extents joined by ", " in HDF5 order.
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
        // The file is written and closed in this block, before the child opens it.
        H5::H5File raw(fileName, H5F_ACC_TRUNC);
        H5::Group group = raw.createGroup("/Huge");
        for (const HugeDataset& huge : datasets) {
            writeUnwrittenChunkedDataset(group, huge);
        }
        // A 3x4 float dataset whose chunk is the whole dataset: a read that must succeed and give
        // zeros.
        writeUnwrittenChunkedDataset(group, {"small", {3, 4}, Reader::Matrix});
        // No columns, but 2^40 rows: a copy of no values must not loop over every row.
        const hsize_t noColumns[2] = {1ull << 40, 0};
        // An unlimited extent needs a chunked layout, hence the chunk of 1024 x 1 below.
        const hsize_t unlimited[2] = {1ull << 40, H5S_UNLIMITED};
        const hsize_t chunk[2] = {1024, 1};
        H5::DSetCreatPropList properties;
        properties.setChunk(2, chunk);
        group.createDataSet("noColumns", H5::PredType::NATIVE_FLOAT,
                            H5::DataSpace(2, noColumns, unlimited), properties);
    }
    // The targets start with known content, so the report can tell whether a refused read left
    // them as they were.
    const arma::Mat<float> presetMatrix = {{1.5f, 2.5f}, {3.5f, 4.5f}};
    const std::vector<double> presetDoubles = {1.5, 2.5};
    const std::vector<unsigned int> presetUnsigneds = {15u, 25u};
    return runInChild([&](ChildReport& report) {
        HDF5File file(fileName, true);
        for (const HugeDataset& huge : datasets) {
            // Fresh copies for each dataset, so one read's effect on a target cannot carry over to
            // the next.
            arma::Mat<float> matrix = presetMatrix;
            std::vector<double> doubles = presetDoubles;
            std::vector<unsigned int> unsigneds = presetUnsigneds;
            // Cleared for each dataset, so "logged N" counts only this read's refusal.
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
            // Two of the three targets are never read, so this checks the one that was; the matrix
            // must keep both its 2x2 shape and its values.
            const bool unchanged =
                matrix.n_rows == 2 && matrix.n_cols == 2 &&
                arma::all(arma::vectorise(matrix) == arma::vectorise(presetMatrix)) &&
                doubles == presetDoubles && unsigneds == presetUnsigneds;
            // For "H5DatasetException: HDF5File::readArray(): ..." this is the text after the
            // first ": ", the exception's message alone, which countErrors then looks for in the
            // log.
            const std::string message = result.substr(result.find(": ") + 2);
            report += result + "\n" + (unchanged ? "unchanged" : "changed") + ", logged " +
                      std::to_string(countErrors(message)) + "\n";
        }
        arma::Mat<float> small = presetMatrix;
        // No exception is caught here: a refusal of the small dataset ends the child before the
        // last two lines, and the line count fails.
        file.readArray("/Huge", "small", small);
        report += std::to_string(small.n_rows) + "x" + std::to_string(small.n_cols) +
                  (arma::all(arma::vectorise(small) == 0.0f) ? " zeros" : " not zeros") + "\n";
        arma::Mat<float> empty = presetMatrix;
        // 2^40 rows times 0 columns is 0 elements; the read must finish and report
        // "1099511627776x0".
        file.readArray("/Huge", "noColumns", empty);
        report += std::to_string(empty.n_rows) + "x" + std::to_string(empty.n_cols) + "\n";
    });
}

// Per dataset the child writes an outcome line and an "unchanged, logged" line; then the small and
// noColumns lines end the report: 2n + 2 lines.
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
        // The refusal must leave the preset 2x2 target intact and be logged exactly once.
        EXPECT_EQ("unchanged, logged 1", lines[2 * k + 1]);
    }
    EXPECT_EQ("3x4 zeros", lines[2 * datasets.size()]);
    EXPECT_EQ("1099511627776x0", lines.back());
}

// Here the counts wrap: square2p32 and wide2p33 have 2^64 elements, 0 in 64-bit arithmetic;
// row2p62 and unsigneds2p62 need 2^62 * 4 = 2^64 bytes, and doubles2p62 needs 2^65.
TEST_F(HDF5FileReliability, DatasetsWhoseSizeOverflowsAreRefusedBeforeAnythingIsAllocated) {
    expectEachRefusedAsTooLarge(readHugeDatasetsInChild(fileName, kOverflowingDatasets),
                                kOverflowingDatasets);
}

// Here the counts fit: 2^30 * 2^30 floats, 2^59 doubles and 2^60 unsigned ints are each 2^62
// bytes, which no allocation can provide.
TEST_F(HDF5FileReliability, DatasetsNoBufferCanHoldAreRefusedAndLeaveTheTargetAsItWas) {
    expectEachRefusedAsTooLarge(readHugeDatasetsInChild(fileName, kUnallocatableDatasets),
                                kUnallocatableDatasets);
}

// ---- A full disk, a failing close and a killed process ----------------------------------------

constexpr rlim_t kFileSizeLimitBytes = 256 * 1024;
constexpr int kMostWrites = 2000;  // far beyond what the file-size limit lets through
// 1000 doubles are 8000 bytes, so the 256 KiB limit holds the data of at most 32 arrays, fewer
// with the file's own structures.
constexpr int kArrayLength = 1000;

// k + 0.25 lets each array show its number: d3 holds 3.25 throughout.
std::vector<double> arrayNumbered(int k) { return std::vector<double>(kArrayLength, k + 0.25); }

// The names "written <k>" of the report, in order.
std::vector<int> writtenNumbers(const std::string& report) {
    std::vector<int> numbers;
    for (const std::string& line : linesOf(report)) {
        // Only lines that begin with "written " count; a refusal or any other line is skipped.
        if (line.rfind("written ", 0) == 0) {
            // The number starts after the 8 characters of "written ", so "written 12" gives 12.
            numbers.push_back(std::stoi(line.substr(8)));
        }
    }
    return numbers;
}

// Opens the file with HDF5's own interface and expects the arrays "/G/d<k>" for every k, with
// the values they were written with.
void expectArraysOnDisk(const std::string& fileName, const std::vector<int>& numbers) {
    // Any HDF5 failure to open or read becomes one test failure, instead of an exception that
    // would end the test.
    try {
        H5::H5File raw(fileName, H5F_ACC_RDONLY);
        for (int k : numbers) {
            SCOPED_TRACE("array d" + std::to_string(k));
            H5::DataSet dataset = raw.openDataSet("/G/d" + std::to_string(k));
            std::vector<double> values(kArrayLength);
            dataset.read(values.data(), H5::PredType::NATIVE_DOUBLE);
            EXPECT_EQ(arrayNumbered(k), values);
        }
    } catch (const H5::Exception& exception) {
        ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
    }
}

// The descriptor through which this process holds the file, found by its inode (a file created
// without a name keeps that name in /proc/self/fd); -1 if none.
int descriptorOfFile(const std::string& fileName) {
    struct stat wanted;
    if (stat(fileName.c_str(), &wanted) != 0) {
        return -1;
    }
    int found = -1;
    // Each entry of /proc/self/fd is one open descriptor; the held file is matched by device and
    // inode, not by its path.
    DIR* directory = opendir("/proc/self/fd");
    while (dirent* entry = directory ? readdir(directory) : nullptr) {
        struct stat held;
        // atoi of "." or ".." gives 0; the first test below skips those entries.
        const int descriptor = std::atoi(entry->d_name);
        // The directory's own descriptor is open during the listing, so it is excluded; if several
        // descriptors match, the last one listed is returned.
        if (entry->d_name[0] != '.' && descriptor != dirfd(directory) &&
            fstat(descriptor, &held) == 0 && held.st_dev == wanted.st_dev &&
            held.st_ino == wanted.st_ino) {
            found = descriptor;
        }
    }
    if (directory) {
        closedir(directory);
    }
    return found;
}

struct CloseCase {
    const char* name;
    bool diskFills;       // a file-size limit refuses the writes at some point
    bool descriptorLost;  // the file's descriptor is closed behind the library: it cannot close it
    bool byDestructor;    // the object is destroyed without a close() first
};

// fullDisk writes until the limit refuses; the other two write three arrays and then lose the
// descriptor, one closing by close() and one by the destructor alone.
const CloseCase kCloseCases[] = {
    {"fullDisk", true, false, false},
    {"closeFails", false, true, false},
    {"destructorAfterCloseFails", false, true, true},
};

TEST_F(HDF5FileReliability, CloseReportsAFailureOnceAndLeavesTheObjectClosed) {
    // The descriptor closed behind the library fails every write and close(2) alike.
    const std::string closeFailure =
        "HDF5File::close(): cannot close HDF5 file " + fileName + ": " + std::strerror(EBADF);
    for (const CloseCase& c : kCloseCases) {
        SCOPED_TRACE(c.name);
        std::remove(fileName.c_str());
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            // The limit is set in the child only, so the parent's later reads and removals are not
            // limited.
            if (c.diskFills) {
                limitFileSize(kFileSizeLimitBytes);
            }
            auto file = std::make_unique<HDF5File>(fileName, false);
            file->createGroup("/G");
            // With a full disk, up to 2000 writes, stopped by the first refusal; otherwise three
            // writes, each expected to succeed.
            for (int k = 0; k < (c.diskFills ? kMostWrites : 3); ++k) {
                std::vector<double> values = arrayNumbered(k);
                try {
                    file->writeArray("/G", "d" + std::to_string(k), values.data(), kArrayLength);
                    report += "written " + std::to_string(k) + "\n";
                } catch (const H5FileException&) {
                    break;
                } catch (const H5::Exception&) {
                    break;
                }
            }
            if (c.descriptorLost) {
                close(descriptorOfFile(fileName));
            }
            // Cleared after the writes, so only what the close logs is counted.
            clearCapturedLog();
            if (c.byDestructor) {
                // Destruction without close() must still close the file and log a failure itself,
                // as a destructor has no caller to hand an exception to.
                file.reset();
                report += "destroyed, logged " + std::to_string(countErrors(closeFailure)) + "\n";
                return;
            }
            try {
                // With the descriptor lost this close raises the EBADF failure; on a full disk the
                // writes before the refusal are all that remains to write out, and the close
                // succeeds.
                file->close();
                report += "closed\n";
            } catch (const H5FileException& exception) {
                report += std::string("H5FileException: ") + exception.what() + "\n";
            } catch (const H5::Exception& exception) {
                report += "HDF5 exception: " + exception.getDetailMsg() + "\n";
            }
            // A second close on an object that the first close left closed must return without
            // touching the library, even when the first one threw.
            file->close();
            report += "closed again\n";
            // The closed object must say so: hasGroup throws H5FileException, which outcomeOf
            // turns into a line.
            report += outcomeOf([&] { return std::to_string(file->hasGroup("/G")); }) + "\n";
            file.reset();
            // The failure is counted once across the exception and the destructor: 1 when the
            // descriptor was lost, 0 on a full disk.
            report += "destroyed, logged " + std::to_string(countErrors(closeFailure)) + "\n";
        });

        // Before, the object closed the file a second time inside the library and died there.
        if (!WIFEXITED(outcome.status) || WEXITSTATUS(outcome.status) != 0) {
            ADD_FAILURE() << "the writing child " << describeStatus(outcome.status) << "\n"
                          << outcome.report;
            continue;
        }
        const std::vector<int> written = writtenNumbers(outcome.report);
        EXPECT_FALSE(written.empty());
        // On a full disk at least one write must have passed, and the limit must have refused one
        // before the 2000th.
        if (c.diskFills) {
            EXPECT_LT(written.size(), static_cast<std::size_t>(kMostWrites));
        }
        std::vector<std::string> expected;
        for (int k : written) {
            expected.push_back("written " + std::to_string(k));
        }
        // The destructor case returns before close(), so its report has only the destroyed line
        // after the writes.
        if (!c.byDestructor) {
            expected.push_back(c.descriptorLost ? "H5FileException: " + closeFailure : "closed");
            expected.push_back("closed again");
            expected.push_back("H5FileException: HDF5File::hasGroup(): file is not open.");
        }
        // The failure is logged once: by the exception that close() raises, or by the destructor.
        expected.push_back(c.descriptorLost ? "destroyed, logged 1" : "destroyed, logged 0");
        EXPECT_EQ(expected, linesOf(outcome.report));
        // Every write reported must read back after the child exited, whichever way the file was
        // closed.
        expectArraysOnDisk(fileName, written);
    }
}

// Each refused change must leave the file at the size it had once /G existed: space set aside
// before the library refused must be given back.
TEST_F(HDF5FileReliability, SpaceReservedForAChangeThatTheLibraryRefusesIsGivenBack) {
    HDF5File file(fileName, false);
    file.createGroup("/G");
    struct stat before;
    ASSERT_EQ(0, stat(fileName.c_str(), &before));
    double value = 1.0;
    arma::Mat<float> matrix(100, 100, arma::fill::ones);
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"existing group", [&] { file.createGroup("/G"); }},
        {"array in a missing group", [&] { file.writeArray("/Missing", "d", &value, 1); }},
        {"matrix in a missing group", [&] { file.writeArray("/Missing", "m", matrix); }},
    };
    for (const auto& change : refused) {
        SCOPED_TRACE(change.first);
        // An existing /G and writes under a missing /Missing are refused by the library itself, as
        // H5::Exception.
        EXPECT_THROW(change.second(), H5::Exception);
        struct stat after;
        ASSERT_EQ(0, stat(fileName.c_str(), &after));
        EXPECT_EQ(before.st_size, after.st_size);
    }
}

// One kind of write, repeated with a new name until the disk is full.
struct FullDiskCase {
    const char* name;
    // The method named in the refusal text, for example "writeArray" for both arrays and matrices.
    const char* operation;
    std::function<void(HDF5File&, int)> write;
    // Checks through HDF5's own interface that item k reads back as it was written.
    std::function<void(H5::H5File&, int)> expectOnDisk;
};

// 1000 characters of one letter: 'a' for k = 0, 'z' for 25, then 'a' again for 26.
std::string textNumbered(int k) { return std::string(1000, static_cast<char>('a' + k % 26)); }

arma::Mat<float> matrixNumbered(int k) {
    // A 30 x 40 matrix filled with k + 0.5: 1200 floats, 4800 bytes.
    return arma::Mat<float>(30, 40, arma::fill::value(static_cast<float>(k) + 0.5f));
}

const FullDiskCase kFullDiskCases[] = {
    {"arrays", "writeArray",
     [](HDF5File& file, int k) {
         std::vector<double> values = arrayNumbered(k);
         file.writeArray("/G", "d" + std::to_string(k), values.data(), kArrayLength);
     },
     [](H5::H5File& raw, int k) {
         std::vector<double> values(kArrayLength);
         raw.openDataSet("/G/d" + std::to_string(k))
             .read(values.data(), H5::PredType::NATIVE_DOUBLE);
         EXPECT_EQ(arrayNumbered(k), values);
     }},
    {"matrices", "writeArray",
     [](HDF5File& file, int k) {
         arma::Mat<float> matrix = matrixNumbered(k);
         file.writeArray("/G", "m" + std::to_string(k), matrix);
     },
     [](H5::H5File& raw, int k) {
         // All 1200 values are equal, so the order in which the raw read returns them does not
         // matter here.
         std::vector<float> values(30 * 40);
         raw.openDataSet("/G/m" + std::to_string(k))
             .read(values.data(), H5::PredType::NATIVE_FLOAT);
         EXPECT_EQ(std::vector<float>(30 * 40, static_cast<float>(k) + 0.5f), values);
     }},
    {"attributes", "writeAttribute",
     [](HDF5File& file, int k) {
         file.writeAttribute("/G", "s" + std::to_string(k), textNumbered(k));
     },
     [](H5::H5File& raw, int k) {
         H5::Attribute attribute = raw.openGroup("/G").openAttribute("s" + std::to_string(k));
         std::string text;
         attribute.read(attribute.getStrType(), text);
         EXPECT_EQ(textNumbered(k), text);
     }},
    {"groups", "createGroup",
     [](HDF5File& file, int k) { file.createGroup("/G/g" + std::to_string(k)); },
     [](H5::H5File& raw, int k) { raw.openGroup("/G/g" + std::to_string(k)); }},
};

TEST_F(HDF5FileReliability, WritesOnAFullDiskAreRefusedAndEveryEarlierOneStaysReadable) {
    for (const FullDiskCase& c : kFullDiskCases) {
        SCOPED_TRACE(c.name);
        std::remove(fileName.c_str());
        // The child is killed as soon as a write fails, with the file open.
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            // Set in the child, before the file exists, so every write of this file is under the
            // limit.
            limitFileSize(kFileSizeLimitBytes);
            HDF5File file(fileName, false);
            file.createGroup("/G");
            for (int k = 0; k < kMostWrites; ++k) {
                try {
                    c.write(file, k);
                    report += "written " + std::to_string(k) + "\n";
                } catch (const H5FileException& exception) {
                    report += std::string("H5FileException: ") + exception.what() + "\n";
                    // The child is killed with the file still open, so only what each write
                    // already put on disk can be read back.
                    killNow();
                } catch (const H5::Exception& exception) {
                    report += "HDF5 exception: " + exception.getDetailMsg() + "\n";
                    killNow();
                }
            }
            // A run in which no write failed ends with this line, which fails the prefix check on
            // the last line below.
            report += "no write failed\n";
            killNow();
        });

        // Any status but SIGKILL means the child crashed or exited on its own, and the checks
        // below would not apply.
        if (!WIFSIGNALED(outcome.status) || WTERMSIG(outcome.status) != SIGKILL) {
            ADD_FAILURE() << "the writing child " << describeStatus(outcome.status) << "\n"
                          << outcome.report;
            continue;
        }
        const std::vector<int> written = writtenNumbers(outcome.report);
        const std::vector<std::string> lines = linesOf(outcome.report);
        // Every line but the last is "written k"; the last one is the refusal.
        EXPECT_EQ(written.size() + 1, lines.size()) << outcome.report;
        EXPECT_FALSE(written.empty());
        const std::string& failure = lines.back();
        const std::string prefix =
            std::string("H5FileException: HDF5File::") + c.operation + "(): cannot reserve ";
        // "File too large" is strerror(EFBIG)'s text on glibc, the error the file-size limit
        // gives.
        const std::string suffix = " in HDF5 file " + fileName + ": File too large";
        EXPECT_EQ(0u, failure.rfind(prefix, 0)) << failure;
        // An ends-with check, guarded so that a line shorter than the suffix fails the check
        // instead of making compare throw.
        EXPECT_TRUE(failure.size() > suffix.size() &&
                    failure.compare(failure.size() - suffix.size(), suffix.size(), suffix) == 0)
            << failure;

        try {
            H5::H5File raw(fileName, H5F_ACC_RDONLY);
            for (int k : written) {
                SCOPED_TRACE(k);
                c.expectOnDisk(raw, k);
            }
        } catch (const H5::Exception& exception) {
            ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
        }
    }
}

TEST_F(HDF5FileReliability, ARefusedReservationCountsTheBytesMissingPastTheFilesEnd) {
    // One array larger than the file may grow: its data would end at its address plus its
    // length, so that is what is missing past the end of the file before the write. A twin file
    // without the limit, made by the same calls, tells the address.
    constexpr int kElements = 2 * kFileSizeLimitBytes / sizeof(double);
    // kElements is 2 * 262144 / 8 = 65536 doubles, 524288 bytes: twice what the file may grow to.
    const std::vector<double> values(kElements, 0.25);
    auto sizeOnDisk = [](const std::string& name) {
        struct stat status {};
        // A missing file counts as size 0.
        return stat(name.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    };
    const std::string twinName = fileName + ".twin.hdf5";
    std::remove(twinName.c_str());
    {
        // Made by the same calls without the limit, the twin puts its dataset at the address the
        // limited file would give it.
        HDF5File twin(twinName, false);
        twin.createGroup("/G");
        std::vector<double> data = values;
        twin.writeArray("/G", "d", data.data(), kElements);
    }
    std::uint64_t dataEnd = 0;
    {
        H5::H5File raw(twinName, H5F_ACC_RDONLY);
        // getOffset is the address of the dataset's data in the file; adding its 524288 bytes
        // gives where that data would end.
        dataEnd = raw.openDataSet("/G/d").getOffset() + kElements * sizeof(double);
    }
    std::remove(twinName.c_str());

    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        limitFileSize(kFileSizeLimitBytes);
        HDF5File file(fileName, false);
        file.createGroup("/G");
        // The file's size just before the write is the end from which the missing bytes are
        // counted.
        report += std::to_string(sizeOnDisk(fileName)) + "\n";
        std::vector<double> data = values;
        report += outcomeOf([&] {
            file.writeArray("/G", "d", data.data(), kElements);
            return std::string("written");
        });
        report += "\n";
        // Killed rather than left to exit, so nothing more is written to the file after the two
        // report lines.
        killNow();
    });
    const std::vector<std::string> lines = linesOf(outcome.report);
    ASSERT_EQ(2u, lines.size()) << outcome.report;
    const std::uint64_t endOfFile = std::stoull(lines[0]);
    // If the data would start at 4096 in a file 2144 bytes long, dataEnd is 528384 and the message
    // must count 526240 missing bytes.
    ASSERT_GT(dataEnd, endOfFile);
    EXPECT_EQ("H5FileException: HDF5File::writeArray(): cannot reserve " +
                  std::to_string(dataEnd - endOfFile) + " bytes for array /G/d in HDF5 file " +
                  fileName + ": File too large",
              lines[1]);
}

// The child is killed right after its last write, with no close and no destructor, so each write
// must be on disk by the time it returns.
TEST_F(HDF5FileReliability, AProcessKilledAfterItsWritesLeavesThemAllReadable) {
    const arma::Mat<float> matrix = {{1, 2, 3}, {4, 5, 6}};
    const int ints[] = {-7, 8};
    // 4294967295 is the largest 32-bit unsigned value and 1e300 is near the top of double's range,
    // so narrowing on the way to disk would show.
    const unsigned int unsigneds[] = {9u, 4294967295u};
    const float floats[] = {0.5f, -1.5f};
    const double doubles[] = {0.1, 1e300};
    const ChildOutcome outcome = runInChild([&](ChildReport&) {
        HDF5File file(fileName, false);
        file.createGroup("/G");
        // The child writes from local copies; the originals stay for comparing after the kill.
        int intValues[] = {ints[0], ints[1]};
        unsigned int unsignedValues[] = {unsigneds[0], unsigneds[1]};
        float floatValues[] = {floats[0], floats[1]};
        double doubleValues[] = {doubles[0], doubles[1]};
        arma::Mat<float> matrixValue = matrix;
        file.writeArray("/G", "ints", intValues, 2);
        file.writeArray("/G", "unsigneds", unsignedValues, 2);
        file.writeArray("/G", "floats", floatValues, 2);
        file.writeArray("/G", "doubles", doubleValues, 2);
        file.writeArray("/G", "matrix", matrixValue);
        file.writeAttribute("/G", "text", std::string("kept"));
        file.writeAttribute("/G", "int", 3);
        file.writeAttribute("/G", "long", 9000000000L);
        file.writeAttribute("/G", "bool", true);
        file.writeAttribute("/G", "double", 2.5);
        file.createGroup("/Empty");
        killNow();
    });
    // SIGKILL shows the file was never closed; a normal exit could have let a close write the data
    // out.
    ASSERT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL)
        << "the writing child " << describeStatus(outcome.status) << "\n"
        << outcome.report;

    try {
        H5::H5File raw(fileName, H5F_ACC_RDONLY);
        auto readPair = [&](const char* name, const H5::PredType& type, void* values) {
            raw.openDataSet(std::string("/G/") + name).read(values, type);
        };
        int intsBack[2];
        unsigned int unsignedsBack[2];
        float floatsBack[2];
        double doublesBack[2];
        // Six floats for the 2x3 matrix.
        float matrixBack[6];
        readPair("ints", H5::PredType::NATIVE_INT, intsBack);
        readPair("unsigneds", H5::PredType::NATIVE_UINT, unsignedsBack);
        readPair("floats", H5::PredType::NATIVE_FLOAT, floatsBack);
        readPair("doubles", H5::PredType::NATIVE_DOUBLE, doublesBack);
        readPair("matrix", H5::PredType::NATIVE_FLOAT, matrixBack);
        EXPECT_EQ(std::vector<int>(ints, ints + 2), std::vector<int>(intsBack, intsBack + 2));
        EXPECT_EQ(std::vector<unsigned int>(unsigneds, unsigneds + 2),
                  std::vector<unsigned int>(unsignedsBack, unsignedsBack + 2));
        EXPECT_EQ(std::vector<float>(floats, floats + 2),
                  std::vector<float>(floatsBack, floatsBack + 2));
        EXPECT_EQ(std::vector<double>(doubles, doubles + 2),
                  std::vector<double>(doublesBack, doublesBack + 2));
        // The raw read of the 2x3 matrix gives its rows in order, 1 to 6, which is what is
        // expected after the kill.
        EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}),
                  std::vector<float>(matrixBack, matrixBack + 6));

        H5::Group group = raw.openGroup("/G");
        std::string text;
        H5::Attribute textAttribute = group.openAttribute("text");
        textAttribute.read(textAttribute.getStrType(), text);
        EXPECT_EQ("kept", text);
        int intBack = 0;
        long longBack = 0;
        int boolBack = 0;
        double doubleBack = 0.0;
        group.openAttribute("int").read(H5::PredType::NATIVE_INT, &intBack);
        group.openAttribute("long").read(H5::PredType::NATIVE_LONG, &longBack);
        // The bool attribute is read back as a native int and must be 1.
        group.openAttribute("bool").read(H5::PredType::NATIVE_INT, &boolBack);
        group.openAttribute("double").read(H5::PredType::NATIVE_DOUBLE, &doubleBack);
        EXPECT_EQ(3, intBack);
        EXPECT_EQ(9000000000L, longBack);
        EXPECT_EQ(1, boolBack);
        EXPECT_EQ(2.5, doubleBack);
        // Opening the empty group without an exception is the check that it exists.
        raw.openGroup("/Empty");
    } catch (const H5::Exception& exception) {
        ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
    }
}

// The values of a matrix in column order, exactly, as text.
std::string exactText(const arma::Mat<float>& matrix) {
    std::string text = std::to_string(matrix.n_rows) + "x" + std::to_string(matrix.n_cols);
    char number[64];
    for (const float value : matrix) {
        // %a prints the value in hexadecimal floating point, which is exact, so equal text means
        // equal values; 1.5f gives "0x1.8p+0".
        std::snprintf(number, sizeof number, " %a", static_cast<double>(value));
        text += number;
    }
    return text;
}

// The data is read in row order into a matrix of swapped shape, filling it column by column, and
// transposed back: {1, 2, 3, 4} stored as 2x2 gives the rows {1, 2} and {3, 4}.
arma::Mat<float> readMatrix(H5::H5File& raw, const std::string& path) {
    H5::DataSet dataset = raw.openDataSet(path);
    hsize_t dimensions[2] = {0, 0};
    dataset.getSpace().getSimpleExtentDims(dimensions);
    std::vector<float> rowMajor(dimensions[0] * dimensions[1]);
    dataset.read(rowMajor.data(), H5::PredType::NATIVE_FLOAT);
    arma::Mat<float> matrix(dimensions[1], dimensions[0]);
    std::copy(rowMajor.begin(), rowMajor.end(), matrix.begin());
    return matrix.t();
}

// Bytes of address space this process has mapped.
[[maybe_unused]] double mappedBytes() {
    // The first field of /proc/self/statm is the process's total size in pages.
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
        // Mapped bytes now plus 96 MiB: room for the matrix, 4096 * 4096 * 4 = 67108864 bytes, but
        // not for a second copy of that size as well.
        const rlim_t limit = static_cast<rlim_t>(mappedBytes()) + (rlim_t{96} << 20);
        const rlimit memory{limit, limit};
        // Set only after the file is opened and /G exists, so those steps are not under the limit.
        setrlimit(RLIMIT_AS, &memory);
        arma::Mat<float> big(4096, 4096, arma::fill::ones);
        report += outcomeOf([&] {
                      file.writeArray("/G", "big", big);
                      return std::string("written");
                  }) +
                  "\n";
        // The refused write must leave no dataset named big behind.
        report += std::string(file.hasDataset("/G", "big") ? "dataset" : "no dataset") + "\n";
        arma::Mat<float> small = {{1, 2}, {3, 4}};
        // A write that fits must still succeed after the refusal.
        file.writeArray("/G", "small", small);
        report += "small written\n";
    });
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describeStatus(outcome.status) << "\n"
        << outcome.report;
    EXPECT_EQ((std::vector<std::string>{expected, "no dataset", "small written"}),
              linesOf(outcome.report));
    H5::H5File raw(fileName, H5F_ACC_RDONLY);
    // readMatrix gives {{1, 2}, {3, 4}}, whose values in column order are 1, 3, 2, 4.
    EXPECT_EQ((std::vector<float>{1, 3, 2, 4}), [&] {
        arma::Mat<float> back = readMatrix(raw, "/G/small");
        return std::vector<float>(back.begin(), back.end());
    }());
#endif
}

TEST_F(HDF5FileReliability, AnExposureKilledAfterItsReadOutLeavesTheFlatFieldAndTheImages) {
    // The catalogue goes to catalogueName, which TearDown removes.
    const std::string catalogue = writeFarStarCatalogue(catalogueName);
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        OwningChain<SimulationChain<Detector>> chain(
            detectorBehaviourConfiguration(
                catalogue, {{"CCD/IncludeFlatfield", "yes"}, {"CCD/IncludeVignetting", "yes"}}),
            fileName);
        chain.detector.takeExposure(0.0, 1.0);
        // The sub-field as exact text is what the stored image must match value for value.
        report += exactText(chain.detector.getSubfield()) + "\n";
        // Killed right after the read-out, so the image and maps on disk are only those already
        // written.
        killNow();
    });
    ASSERT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL)
        << "the exposing child " << describeStatus(outcome.status) << "\n"
        << outcome.report;

    try {
        H5::H5File raw(fileName, H5F_ACC_RDONLY);
        // The child added a newline after its single line, hence the "\n" appended here.
        EXPECT_EQ(outcome.report, exactText(readMatrix(raw, "/Images/image000000")) + "\n");
        const struct {
            const char* path;
            arma::uword rows;
            arma::uword columns;
        } maps[] = {{"/Flatfield/IRNU", 40, 40},
                    {"/Flatfield/PRNU", 10, 10},
                    {"/Vignetting/vignettingMap", 10, 10},
                    {"/SmearingMaps/smearingMap000000", 3, 10},
                    {"/BiasMaps/biasMap000000", 2, 10}};
        // Only the shape of each map is checked, not its values.
        for (const auto& map : maps) {
            SCOPED_TRACE(map.path);
            const arma::Mat<float> stored = readMatrix(raw, map.path);
            EXPECT_EQ(map.rows, stored.n_rows);
            EXPECT_EQ(map.columns, stored.n_cols);
        }
    } catch (const H5::Exception& exception) {
        ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
    }
}

}  // namespace hdf5_file_reliability_test
