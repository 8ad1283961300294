/*
 * Helpers that open groups and attributes, check attribute sizes and read rank-2 float datasets
 * through HDF5's C++ interface, turning the library's failures into this program's exceptions that
 * name the group, attribute or dataset and the file. A dataspace's dimensions are read once, their
 * product is checked for overflow and they are shown as text in messages; readRankTwoDataset sizes
 * its buffers from them before reading anything.
 */
#include "HDF5Reading.h"

#include <armadillo>

#include <utility>

namespace HDF5Reading {

// Any library exception here becomes H5GroupException, so a cause other than a missing group is
// reported as "Unknown group" too.
H5::Group openKnownGroup(H5::H5File& file, const std::string& groupName) {
    try {
        return file.openGroup(groupName);
    } catch (H5::Exception&) {
        throw H5GroupException("HDF5File: Unknown group (" + groupName + ") in HDF5 file " +
                               file.getFileName());
    }
}

H5::Attribute openKnownAttribute(H5::H5File& file, H5::H5Object& object,
                                 const std::string& groupName, const std::string& attributeName) {
    // Automatic error printing is switched off first, so a missing attribute gives only the
    // exception below; exceptions other than AttributeIException pass through unchanged.
    H5::Exception::dontPrint();
    try {
        return object.openAttribute(attributeName);
    } catch (H5::AttributeIException&) {
        throw H5AttributeException("HDF5File: Unknown Attribute (" + attributeName +
                                   ") in the group " + groupName + " for HDF5 file " +
                                   file.getFileName());
    }
}

std::vector<hsize_t> dimensionsOf(const H5::DataSpace& space) {
    // A scalar dataspace has rank 0: the vector stays empty and getSimpleExtentDims is not called.
    std::vector<hsize_t> dimensions(static_cast<std::size_t>(space.getSimpleExtentNdims()));
    if (!dimensions.empty()) {
        space.getSimpleExtentDims(dimensions.data());
    }
    return dimensions;
}

// Product of the dimensions; false when it overflows.
bool elementCount(const std::vector<hsize_t>& dimensions, hsize_t& count) {
    count = 1;
    for (const hsize_t dimension : dimensions) {
        // Checked before multiplying: with 64-bit hsize_t, (2^40, 2^30) has count 2^40 after the
        // first step, above max / 2^30 (about 2^34), so the product is refused; a zero dimension
        // skips the check and makes count 0.
        if (dimension != 0 && count > std::numeric_limits<hsize_t>::max() / dimension) {
            return false;
        }
        count *= dimension;
    }
    return true;
}

// "(rows, columns)", "(length)".
std::string dimensionsText(const std::vector<hsize_t>& dimensions) {
    std::string text = "(";
    for (std::size_t k = 0; k < dimensions.size(); ++k) {
        // {3, 4} gives "(3, 4)"; a scalar's empty vector gives "()".
        text += (k == 0 ? "" : ", ") + std::to_string(dimensions[k]);
    }
    return text + ")";
}

// The attribute readers read one value: an attribute of any other size would be written past it.
void ensureSingleValue(const H5::Attribute& attribute, const std::string& description) {
    const H5::DataSpace space = attribute.getSpace();
    const H5S_class_t kind = space.getSimpleExtentType();
    if (kind == H5S_SCALAR) {
        return;
    }
    // A dataspace neither scalar nor simple (a null one) is reported as holding 0 elements.
    std::string count = "0";
    if (kind == H5S_SIMPLE) {
        const std::vector<hsize_t> dimensions = dimensionsOf(space);
        hsize_t elements = 0;
        if (!elementCount(dimensions, elements)) {
            count = "more than " + std::to_string(std::numeric_limits<hsize_t>::max());
        } else if (elements == 1) {
            return;
        } else {
            count = std::to_string(elements);
        }
    }
    throw H5AttributeException("HDF5File: Attribute " + description + " holds " + count +
                               " elements, not one");
}

std::string groupAttributeText(H5::H5File& file, const std::string& groupName,
                               const std::string& attributeName) {
    return "(" + attributeName + ") in the group " + groupName + " for HDF5 file " +
           file.getFileName();
}

H5DatasetException tooLargeToRead(const std::string& path, const std::vector<hsize_t>& dimensions) {
    return H5DatasetException("HDF5File::readArray(): " + path + " of dimensions " +
                              dimensionsText(dimensions) + " does not fit in memory.");
}

void readRankTwoDataset(H5::H5File& file, const std::string& path, arma::Mat<float>& matrix) {
    H5::Exception::dontPrint();
    H5::DataSet dataset;
    try {
        dataset = file.openDataSet(path);
    } catch (H5::FileIException&) {
        throw H5DatasetException("HDF5File::readArray(): " + path + " not in file.");
    }

    const H5::DataSpace space = dataset.getSpace();
    // The rank is checked first, as dimensions[0] and [1] are read below.
    if (space.getSimpleExtentNdims() != 2) {
        throw H5DatasetException("HDF5File::readArray(): " + path + " is not 2D.");
    }
    const std::vector<hsize_t> dimensions = dimensionsOf(space);
    const arma::uword rows = dimensions[0];
    const arma::uword columns = dimensions[1];

    // Both buffers exist before anything is read, and the matrix changes only once all is read.
    std::size_t count = 0;
    const ReadBuffer<float> buffer = allocateFor<float>(path, dimensions, count);
    arma::Mat<float> result;
    try {
        result.set_size(rows, columns);
    } catch (const std::bad_alloc&) {
        throw tooLargeToRead(path, dimensions);
    }
    dataset.read(buffer.get(), H5::PredType::NATIVE_FLOAT);

    // A dataset without columns may still claim 2^40 rows: nothing to copy then.
    if (count > 0) {
        for (arma::uword row = 0; row < rows; ++row) {
            for (arma::uword column = 0; column < columns; ++column) {
                // The buffer is row-major while Armadillo stores column by column, so elements are
                // copied one by one: with 3 columns, (1, 2) comes from index 5.
                result(row, column) = buffer[row * columns + column];
            }
        }
    }
    // Moved in last, so any earlier throw leaves the caller's matrix unchanged.
    matrix = std::move(result);
}

}  // namespace HDF5Reading
