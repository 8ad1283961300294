/*
 * Reports which parts of an HDF5 file cannot be read, as a string that is empty when every part
 * reads. The file is opened read-only and every object reachable from the root is visited
 * recursively. Each visited object is opened, its attributes are read one by one, and a dataset's
 * values are read whole. Each failure adds its kind and name to the string, and the walk goes on.
 */
#pragma once

// What a file left by a stopped writer holds that HDF5 cannot read, walked with HDF5's own
// interface as h5dump walks it.
#include <hdf5.h>

#include <string>
#include <vector>

// What the file holds that HDF5 cannot read: every object opened, every dataset and attribute
// read whole. Empty when the whole file reads.
inline std::string unreadableParts(const std::string& fileName) {
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) {
        return "the file does not open";
    }
    struct Walk {
        std::string unreadable;
        static herr_t readAttribute(hid_t object, const char* name, const H5A_info_t*, void* walk) {
            const hid_t attribute = H5Aopen(object, name, H5P_DEFAULT);
            const hid_t type = attribute < 0 ? -1 : H5Aget_type(attribute);
            const hid_t space = attribute < 0 ? -1 : H5Aget_space(attribute);
            const hssize_t points = space < 0 ? -1 : H5Sget_simple_extent_npoints(space);
            // Reading is skipped when the attribute, its type or its extent could not be had, and
            // the skip counts as unreadable.
            bool read = points >= 0 && type >= 0;
            if (read) {
                if (H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) > 0) {
                    // One element more than the points, so the buffer is never empty, even for a
                    // space of zero points.
                    std::vector<char*> strings(static_cast<std::size_t>(points) + 1);
                    read = H5Aread(attribute, type, strings.data()) >= 0;
                    if (read) {
                        // Frees the strings HDF5 allocated for the read.
                        H5Dvlen_reclaim(type, space, H5P_DEFAULT, strings.data());
                    }
                } else {
                    std::vector<unsigned char> values(static_cast<std::size_t>(points + 1) *
                                                      H5Tget_size(type));
                    read = H5Aread(attribute, type, values.data()) >= 0;
                }
            }
            if (!read) {
                static_cast<Walk*>(walk)->unreadable += std::string(" attribute ") + name;
            }
            // Releases the type and space ids; a -1 from a failed open is skipped.
            for (const hid_t id : {space, type}) {
                if (id >= 0) {
                    H5Idec_ref(id);
                }
            }
            if (attribute >= 0) {
                H5Aclose(attribute);
            }
            // Returning 0 lets the iteration go on to the next attribute whatever happened here.
            return 0;
        }
        static herr_t readObject(hid_t root, const char* name, const H5O_info_t*, void* data) {
            Walk& walk = *static_cast<Walk*>(data);
            const hid_t object = H5Oopen(root, name, H5P_DEFAULT);
            if (object < 0) {
                walk.unreadable += std::string(" object ") + name;
                return 0;
            }
            hsize_t index = 0;
            if (H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_NATIVE, &index, readAttribute, data) <
                0) {
                walk.unreadable += std::string(" attributes of ") + name;
            }
            // Only datasets have values to read; other objects get only their attributes checked.
            if (H5Iget_type(object) == H5I_DATASET) {
                const hid_t type = H5Dget_type(object);
                const hid_t space = H5Dget_space(object);
                const hssize_t points = H5Sget_simple_extent_npoints(space);
                std::vector<unsigned char> values(static_cast<std::size_t>(points + 1) *
                                                  H5Tget_size(type));
                // When the extent cannot be counted, points is -1, so the buffer has size 0 and
                // the read is skipped.
                if (points < 0 ||
                    H5Dread(object, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
                    walk.unreadable += std::string(" dataset ") + name;
                }
                H5Sclose(space);
                H5Tclose(type);
            }
            H5Oclose(object);
            return 0;
        }
    } walk;
    if (H5Ovisit2(file, H5_INDEX_NAME, H5_ITER_NATIVE, Walk::readObject, &walk, H5O_INFO_BASIC) <
        0) {
        // Records a walk that stopped early, for example when a group's links cannot be followed.
        walk.unreadable += " (the groups cannot be walked)";
    }
    H5Fclose(file);
    return walk.unreadable;
}
