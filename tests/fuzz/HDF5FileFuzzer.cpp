// libFuzzer target of HDF5File's readers. Each input is written to a scratch file and opened
// read-only with HDF5File; the seed's groups, datasets and attributes, and then every one that
// the library lists within three levels of the root, are probed and read with each reader that
// applies. HDF5File's own exceptions and the
// library's are the expected outcomes; a crash, a sanitizer report or any other exception that
// leaves a reader (std::bad_alloc, std::length_error, ...) is a finding.
//
// Build (clang only): cmake -S . -B build-fuzz -DKORVAN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14
//     -DCMAKE_C_COMPILER=clang-14 && cmake --build build-fuzz --target hdf5FileFuzzer
// Seed: KORVAN_FUZZ_WRITE_SEED=corpus/seed.hdf5 build-fuzz/hdf5FileFuzzer writes a file with
//     HDF5File and exits.
// Run: TMPDIR=/dev/shm ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512
//     build-fuzz/hdf5FileFuzzer -detect_leaks=0 -max_total_time=600 corpus
//     (an allocation beyond 512 MB then fails as on a small machine, which the readers must
//     report as their own exception; libhdf5 itself leaks on some corrupt files, and without
//     -detect_leaks=0 the first such leak report ends the run).
#include "Exceptions.h"
#include "HDF5File.h"
#include "Logger.h"

#include <H5Cpp.h>
#include <armadillo>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

Logger Log;  // no stream: the log lines are dropped

namespace {

constexpr int kMostObjects = 64;     // objects visited per input
constexpr int kMostAttributes = 16;  // attributes read per object
constexpr int kDeepestLevel = 3;

// Where each input is written; removed at exit.
std::string scratchFile;

void removeScratchFile() { std::remove(scratchFile.c_str()); }

// The library's own listing; its failures on a corrupt file are expected and end the walk.
struct Member {
    std::string path;  // from the root, with a leading '/'
    H5O_type_t type;
};

void listMembers(H5::Group& group, const std::string& path, int level,
                 std::vector<Member>& members) {
    const hsize_t count = group.getNumObjs();
    for (hsize_t k = 0; k < count && members.size() < kMostObjects; ++k) {
        const std::string name = group.getObjnameByIdx(k);
        const H5O_type_t type = group.childObjType(name);
        const std::string memberPath = (path == "/" ? "/" : path + "/") + name;
        members.push_back({memberPath, type});
        if (type == H5O_TYPE_GROUP && level < kDeepestLevel) {
            H5::Group child = group.openGroup(name);
            listMembers(child, memberPath, level + 1, members);
        }
    }
}

std::vector<std::string> attributeNames(H5::H5Object& object) {
    std::vector<std::string> names;
    const int count = object.getNumAttrs();
    for (int k = 0; k < count && k < kMostAttributes; ++k) {
        names.push_back(object.openAttribute(static_cast<unsigned int>(k)).getName());
    }
    return names;
}

// Runs one reader; only HDF5File's exceptions and the library's are expected to leave it.
template <typename Read>
void readQuietly(Read read) {
    try {
        read();
    } catch (const H5FileException&) {
    } catch (const H5GroupException&) {
    } catch (const H5DatasetException&) {
    } catch (const H5AttributeException&) {
    } catch (const H5::Exception&) {
    }
}

void readMember(HDF5File& file, const Member& member, const std::vector<std::string>& attributes) {
    const std::string& path = member.path;
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (member.type == H5O_TYPE_GROUP) {
        readQuietly([&] { file.hasGroup(path); });
        for (const std::string& attribute : attributes) {
            readQuietly([&] { file.readDoubleGroupAttribute(path, attribute); });
            readQuietly([&] { file.readIntegerGroupAttribute(path, attribute); });
        }
    } else if (member.type == H5O_TYPE_DATASET) {
        readQuietly([&] { file.hasDataset(parent, name); });
        readQuietly([&] {
            arma::Mat<float> matrix;
            file.readArray(parent, name, matrix);
        });
        readQuietly([&] {
            std::vector<double> values;
            file.readArray(parent, name, values);
        });
        readQuietly([&] {
            std::vector<unsigned int> values;
            file.readArray(parent, name, values);
        });
        for (const std::string& attribute : attributes) {
            readQuietly([&] { file.readDoubleDatasetAttribute(parent, name, attribute); });
        }
    }
}

void readEverything(const std::string& fileName) {
    HDF5File file;
    try {
        file.open(fileName, true);
    } catch (const H5::Exception&) {
        return;  // not an HDF5 file to the library
    }

    // First what the seed holds, by name: the library's own listing below crashes on many a
    // corrupt file before the readers would see it.
    const std::vector<std::string> groupAttributes = {"text", "int", "long", "bool", "double"};
    readMember(file, {"/", H5O_TYPE_GROUP}, {});
    readMember(file, {"/Images", H5O_TYPE_GROUP}, groupAttributes);
    readMember(file, {"/T6000/ar12625", H5O_TYPE_GROUP}, {});
    for (const char* name : {"image000000", "ints", "unsigneds", "floats", "doubles"}) {
        readMember(file, {std::string("/Images/") + name, H5O_TYPE_DATASET}, {});
    }
    readMember(file, {"/T6000/ar12625/az0", H5O_TYPE_DATASET}, {"orientation"});

    std::vector<Member> members = {{"/", H5O_TYPE_GROUP}};
    std::vector<std::vector<std::string>> attributes;
    try {
        H5::H5File listing(fileName, H5F_ACC_RDONLY);
        H5::Group root = listing.openGroup("/");
        listMembers(root, "/", 1, members);
        for (const Member& member : members) {
            if (member.type == H5O_TYPE_GROUP) {
                H5::Group group = listing.openGroup(member.path);
                attributes.push_back(attributeNames(group));
            } else if (member.type == H5O_TYPE_DATASET) {
                H5::DataSet dataset = listing.openDataSet(member.path);
                attributes.push_back(attributeNames(dataset));
            } else {
                attributes.emplace_back();
            }
        }
    } catch (...) {
        // A listing that the library cannot finish: read what was found.
    }
    members.resize(attributes.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
        readMember(file, members[k], attributes[k]);
    }
    file.close();
}

// A seed written by HDF5File as the writers use it, plus the double attribute "orientation" on
// a map, as a PSF library holds it (HDF5File writes attributes on groups only).
void writeSeed(const std::string& fileName) {
    std::remove(fileName.c_str());
    {
        HDF5File file(fileName, false);
        file.createGroup("/Images");
        file.createGroup("/T6000");
        file.createGroup("/T6000/ar12625");
        arma::Mat<float> map = {{1, 2, 3}, {4, 5, 6}};
        file.writeArray("/Images", "image000000", map);
        file.writeArray("/T6000/ar12625", "az0", map);
        int ints[] = {-1, 2};
        unsigned int unsigneds[] = {3u, 4u};
        float floats[] = {0.5f, 1.5f};
        double doubles[] = {0.25, 1e300};
        file.writeArray("/Images", "ints", ints, 2);
        file.writeArray("/Images", "unsigneds", unsigneds, 2);
        file.writeArray("/Images", "floats", floats, 2);
        file.writeArray("/Images", "doubles", doubles, 2);
        file.writeAttribute("/Images", "text", std::string("seed"));
        file.writeAttribute("/Images", "int", 7);
        file.writeAttribute("/Images", "long", 9000000000L);
        file.writeAttribute("/Images", "bool", true);
        file.writeAttribute("/Images", "double", 2.5);
    }
    H5::H5File raw(fileName, H5F_ACC_RDWR);
    const double orientation = 12.5;
    raw.openDataSet("/T6000/ar12625/az0")
        .createAttribute("orientation", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(H5S_SCALAR))
        .write(H5::PredType::NATIVE_DOUBLE, &orientation);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    H5::Exception::dontPrint();
    if (const char* seed = std::getenv("KORVAN_FUZZ_WRITE_SEED")) {
        writeSeed(seed);
        std::exit(0);
    }
    const char* directory = std::getenv("TMPDIR");
    scratchFile = std::string(directory ? directory : "/tmp") + "/hdf5FileFuzzer_" +
                  std::to_string(getpid()) + ".hdf5";
    std::atexit(removeScratchFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(scratchFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    readEverything(scratchFile);
    return 0;
}
