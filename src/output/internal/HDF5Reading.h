// How HDF5File reads what it reads: groups and attributes that must exist, the dimensions of a
// dataset and the buffer for all its values, refused before anything is allocated when they
// cannot be had, and datasets read whole before their target changes.
#ifndef HDF5_READING_H
#define HDF5_READING_H

#include "Exceptions.h"

#include <H5Cpp.h>

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace arma {
template <typename eT>
class Mat;
}

namespace HDF5Reading {

// Opens the group, or raises H5GroupException naming it and the file.
H5::Group openKnownGroup(H5::H5File& file, const std::string& groupName);

// Opens the object's attribute, or raises H5AttributeException naming it, its group and the file.
H5::Attribute openKnownAttribute(H5::H5File& file, H5::H5Object& object,
                                 const std::string& groupName, const std::string& attributeName);

std::vector<hsize_t> dimensionsOf(const H5::DataSpace& space);

// Product of the dimensions; false when it overflows.
bool elementCount(const std::vector<hsize_t>& dimensions, hsize_t& count);

// "(rows, columns)", "(length)".
std::string dimensionsText(const std::vector<hsize_t>& dimensions);

// The attribute readers read one value: an attribute of any other size would be written past it.
// Raises H5AttributeException with its element count.
void ensureSingleValue(const H5::Attribute& attribute, const std::string& description);

// "(<attribute>) in the group <group> for HDF5 file <file>".
std::string groupAttributeText(H5::H5File& file, const std::string& groupName,
                               const std::string& attributeName);

// "HDF5File::readArray(): <path> of dimensions (r, c) does not fit in memory."
H5DatasetException tooLargeToRead(const std::string& path, const std::vector<hsize_t>& dimensions);

// Reads a single-valued attribute converted by the library to the native type asked for.
template <typename T>
T readScalarAttribute(H5::Attribute& attribute, const H5::PredType& type,
                      const std::string& description) {
    ensureSingleValue(attribute, description);
    T value = 0;
    attribute.read(type, &value);
    return value;
}

struct FreeMemory {
    void operator()(void* memory) const { std::free(memory); }
};

// A zeroed buffer of count values of T, read into before anything else changes.
template <typename T>
using ReadBuffer = std::unique_ptr<T[], FreeMemory>;

// The buffer for every value of a dataset. Dimensions whose product, or its size in bytes,
// overflows are refused before anything is allocated, a buffer that cannot be had after. calloc
// reports that as null, also under memory checkers, whose operator new ends the program instead.
template <typename T>
ReadBuffer<T> allocateFor(const std::string& path, const std::vector<hsize_t>& dimensions,
                          std::size_t& count) {
    hsize_t elements = 0;
    if (!elementCount(dimensions, elements) ||
        elements > static_cast<hsize_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) {
        throw tooLargeToRead(path, dimensions);
    }
    count = static_cast<std::size_t>(elements);
    ReadBuffer<T> buffer(static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T))));
    if (!buffer) {
        throw tooLargeToRead(path, dimensions);
    }
    return buffer;
}

// Replaces the vector's content by a rank-1 dataset; the vector changes only once all is read.
// A missing dataset is reported by the library's own exception.
template <typename T>
void readRankOneDataset(H5::H5File& file, const std::string& groupName,
                        const std::string& datasetName, std::vector<T>& values,
                        const H5::PredType& type) {
    const std::string path = groupName + "/" + datasetName;
    H5::Exception::dontPrint();
    H5::DataSet dataset = file.openDataSet(path);

    const H5::DataSpace space = dataset.getSpace();
    if (space.getSimpleExtentNdims() != 1) {
        throw H5DatasetException("HDF5File::readArray(): " + path + " is not 1D.");
    }
    const std::vector<hsize_t> dimensions = dimensionsOf(space);
    std::size_t count = 0;
    const ReadBuffer<T> buffer = allocateFor<T>(path, dimensions, count);
    dataset.read(buffer.get(), type);
    try {
        values.assign(buffer.get(), buffer.get() + count);
    } catch (const std::bad_alloc&) {
        throw tooLargeToRead(path, dimensions);
    }
}

// Resizes the matrix to the rank-2 dataset's (rows, columns) and fills it, once the whole dataset
// is read. H5DatasetException when the dataset is missing, not 2D or too large.
void readRankTwoDataset(H5::H5File& file, const std::string& path, arma::Mat<float>& matrix);

}  // namespace HDF5Reading

#endif
