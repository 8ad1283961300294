/*
 * Helpers for reading from an HDF5 file that turn HDF5 library failures into this program's
 * exceptions, with messages naming the file, group and attribute. openKnownGroup and
 * openKnownAttribute wrap the library's open calls. ensureSingleValue checks an attribute's
 * dataspace before a one-value read, using dimensionsOf for the shape and elementCount for its
 * size. tooLargeToRead builds the exception for an array that does not fit in memory, showing its
 * shape through dimensionsText. The functions share no state.
 */
#include "HDF5Reading.h"

namespace HDF5Reading {

H5::Group openKnownGroup(H5::H5File& file, const std::string& groupName) {
    try {
        // Any H5::Exception from the open is replaced by an H5GroupException naming the group and
        // the file, and the library's own detail is dropped.
        return file.openGroup(groupName);
    } catch (H5::Exception&) {
        throw H5GroupException("HDF5File: Unknown group (" + groupName + ") in HDF5 file " +
                               file.getFileName());
    }
}

H5::Attribute openKnownAttribute(H5::H5File& file, H5::H5Object& object,
                                 const std::string& groupName, const std::string& attributeName) {
    // Turns off the library's automatic printing of error stacks, so a missing attribute is
    // reported only through the exception below; the setting is process-wide and stays off after
    // this call.
    H5::Exception::dontPrint();
    try {
        return object.openAttribute(attributeName);
    } catch (H5::AttributeIException&) {
        // Only AttributeIException is translated; any other HDF5 exception from the open passes
        // through unchanged.
        throw H5AttributeException("HDF5File: Unknown Attribute (" + attributeName +
                                   ") in the group " + groupName + " for HDF5 file " +
                                   file.getFileName());
    }
}

std::vector<hsize_t> dimensionsOf(const H5::DataSpace& space) {
    // The rank is 0 for a scalar, which leaves the vector empty, and the guard then skips asking
    // for the extents.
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
        // The division tests for overflow before the multiply: with a 64-bit hsize_t and
        // dimensions {2^33, 2^33}, the second pass has count 2^33, which is greater than max /
        // 2^33, so it returns false. A zero dimension skips the test and makes the count 0.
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
        // {3, 4} gives "(3, 4)", and an empty vector gives "()".
        text += (k == 0 ? "" : ", ") + std::to_string(dimensions[k]);
    }
    return text + ")";
}

// The attribute readers read one value: an attribute of any other size would be written past it.
void ensureSingleValue(const H5::Attribute& attribute, const std::string& description) {
    const H5::DataSpace space = attribute.getSpace();
    const H5S_class_t kind = space.getSimpleExtentType();
    // A scalar holds one value and passes; any class other than scalar or simple keeps the count
    // "0" in the message.
    if (kind == H5S_SCALAR) {
        return;
    }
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
    // Builds the common tail of an attribute message: the attribute in parentheses, then the group
    // and the file name.
    return "(" + attributeName + ") in the group " + groupName + " for HDF5 file " +
           file.getFileName();
}

H5DatasetException tooLargeToRead(const std::string& path, const std::vector<hsize_t>& dimensions) {
    // The exception is returned, not thrown, so the caller throws it; the text names readArray()
    // whatever the caller is.
    return H5DatasetException("HDF5File::readArray(): " + path + " of dimensions " +
                              dimensionsText(dimensions) + " does not fit in memory.");
}

}  // namespace HDF5Reading
