// Writes an HDF5 output file with HDF5File and reports on standard output each dataset as soon as
// it is written out, so that scripts/stop-points.sh can stop it at every single write and check
// that the file it leaves holds at least what was reported.
//
// Usage: stopPointWriter images <output.hdf5> [<count>]
//            a group "/Images" and 16 images "image00" ... "image15" of 64 x 64 floats, image k
//            filled with k + 0.5; given a count, that many images "image00" ... of 1 x 1 float
//            instead, enough names for a group tree of several levels; prints "opened" once the
//            file is, "written /Images/imageKK" after each image and "refused <what>: <message>"
//            for a write that fails (it goes on with the next image), or for an open that fails
//            (exit status 1); given a first number too, images "image<first>" ... are added,
//            to the file as it is if it exists
//        stopPointWriter nested <output.hdf5>
//            groups "/A", "/A/B", "/A/B/C", each with 12 matrices "matrix<k>" of 3 x 5 floats
//            holding k + 0.5, the attributes "text", "count", "scale" and "flag", and a batch of
//            three 2 x 2 matrices "batch<k>"; prints "written <path>" (an attribute as
//            <group>@<name>, the batch as <group>/batch) or "refused <path>: <message>" after
//            each change, and closes the file
//        stopPointWriter strings <output.hdf5>
//            a group "/S" with string attributes "s0", "s1", ... of 3 to 200,000 characters,
//            each 1.6 times the one before, attribute k all of the letter 'a' + k % 26, and a
//            matrix "/S/m<k>" of 2 x 2 floats after every fourth; prints "written /S@s<k>" and
//            "written /S/m<k>" after each change
//        stopPointWriter undone <output.hdf5> <count>
//            as images with a count, and after each refused image "as before" when the file is
//            byte for byte what it was before that image, up to the end of addresses that its
//            superblock recorded then, and cut back to that end; else what differs. For at most
//            8 images, before the group's tree first splits: a split leaves copies of its nodes
//            past the library's end of allocation, in space that the next change may take
//        stopPointWriter chain <configuration.yaml> <output.hdf5> <exposures>
//            the simulation chain on the configuration, taking the exposures one after the
//            other; prints "written /Images/imageNNNNNN" after each exposure, or "refused
//            /Images/imageNNNNNN: <message>" for one that fails (exit status 1); then writes the
//            histories of the platform, the telescope and the camera, or prints "refused
//            histories: <message>" (exit status 1)
// Every mode prints "refused open: <message>" and ends with exit status 1 when its output (or,
// for chain, its configuration) cannot be opened, whatever raised the failure.
// Run from a directory beside testData, as the tests are.
#include "Detector.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "Logger.h"
#include "SimulationChain.h"

#include <H5Cpp.h>
#include <armadillo>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

// Log lines are dropped, but for a chain's errors (see writeChain).
Logger Log;

namespace {

void report(const std::string& line);

// Runs the call; false, with "refused <what>: <message>" reported, if it raises anything.
template <typename Call>
bool reportFailure(const std::string& what, Call&& call) {
    try {
        call();
        return true;
    } catch (const std::exception& exception) {
        report("refused " + what + ": " + exception.what());
    } catch (const H5::Exception& exception) {
        report("refused " + what + ": " + exception.getDetailMsg());
    }
    return false;
}

// Runs the change; "written <what>" after it, or "refused <what>: <message>".
template <typename Change>
bool attempt(const std::string& what, Change&& change) {
    if (!reportFailure(what, change)) {
        return false;
    }
    report("written " + what);
    return true;
}

// Unbuffered, so that a line is out before the next write can stop the process.
void report(const std::string& line) {
    const std::string text = line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::_Exit(3);
    }
}

// The file's bytes, and the end of addresses that its version 0 superblock records.
struct FileBytes {
    std::string bytes;
    std::uint64_t recordedEnd = 0;
};

FileBytes bytesOf(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    FileBytes file;
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    constexpr std::size_t kEndOfAddresses = 40;
    if (file.bytes.size() >= kEndOfAddresses + 8) {
        for (int k = 7; k >= 0; --k) {
            file.recordedEnd = (file.recordedEnd << 8) |
                               static_cast<unsigned char>(file.bytes[kEndOfAddresses + k]);
        }
    }
    return file;
}

// "as before" when `after` holds the bytes of `before` up to the end of addresses recorded
// then, and no more.
std::string comparison(const FileBytes& before, const FileBytes& after) {
    if (before.recordedEnd == 0 || before.recordedEnd > before.bytes.size()) {
        return "no end of addresses before";
    }
    if (after.bytes.size() != before.recordedEnd) {
        return "differs: " + std::to_string(after.bytes.size()) + " bytes instead of " +
               std::to_string(before.recordedEnd);
    }
    for (std::size_t k = 0; k < before.recordedEnd; ++k) {
        if (after.bytes[k] != before.bytes[k]) {
            return "differs: byte " + std::to_string(k);
        }
    }
    return "as before";
}

int writeImages(const std::string& fileName, int count, arma::uword side, int first = 0,
                bool compare = false) {
    H5::Exception::dontPrint();
    HDF5File file;
    if (!reportFailure("open", [&] {
            file.open(fileName, false);
            if (!file.hasGroup("/Images")) {
                file.createGroup("/Images");
            }
        })) {
        return 1;
    }
    report("opened");
    for (int k = first; k < first + count; ++k) {
        arma::Mat<float> image(side, side, arma::fill::value(static_cast<float>(k) + 0.5f));
        char name[16];
        std::snprintf(name, sizeof name, "image%02d", k);
        const FileBytes before = compare ? bytesOf(fileName) : FileBytes();
        try {
            file.writeArray("/Images", name, image);
            report(std::string("written /Images/") + name);
        } catch (const H5FileException& exception) {
            report(std::string("refused /Images/") + name + ": " + exception.what());
            if (compare) {
                report(comparison(before, bytesOf(fileName)));
            }
        }
    }
    return 0;
}

// Groups three deep, each with matrices and attributes of every type, the matrices of a group
// in one batch; goes on after a refused change and closes the file as a run does.
int writeNested(const std::string& fileName) {
    H5::Exception::dontPrint();
    HDF5File file;
    if (!reportFailure("open", [&] { file.open(fileName, false); })) {
        return 1;
    }
    report("opened");
    std::string group;
    for (const char* level : {"A", "B", "C"}) {
        group += std::string("/") + level;
        attempt(group, [&] { file.createGroup(group); });
        for (int k = 0; k < 12; ++k) {
            const std::string name = "matrix" + std::to_string(k);
            arma::Mat<float> matrix(3, 5, arma::fill::value(static_cast<float>(k) + 0.5f));
            attempt(group + "/" + name, [&] { file.writeArray(group, name, matrix); });
        }
        attempt(group + "@text", [&] { file.writeAttribute(group, "text", "level " + group); });
        attempt(group + "@count", [&] { file.writeAttribute(group, "count", 12); });
        attempt(group + "@scale", [&] { file.writeAttribute(group, "scale", 0.25); });
        attempt(group + "@flag", [&] { file.writeAttribute(group, "flag", true); });
        attempt(group + "/batch", [&] {
            HDF5File::Batch batch(file, "the batch of " + group);
            for (int k = 0; k < 3; ++k) {
                arma::Mat<float> matrix(2, 2, arma::fill::value(static_cast<float>(k) + 0.5f));
                file.writeArray(group, "batch" + std::to_string(k), matrix);
            }
            batch.writeOut();
        });
    }
    try {
        file.close();
    } catch (const H5FileException& exception) {
        report(std::string("refused close: ") + exception.what());
    }
    return 0;
}

// Variable-length strings go to global heap collections, which the library grows in place.
int writeStrings(const std::string& fileName) {
    H5::Exception::dontPrint();
    HDF5File file;
    if (!reportFailure("open", [&] {
            file.open(fileName, false);
            file.createGroup("/S");
        })) {
        return 1;
    }
    report("opened");
    int k = 0;
    for (double length = 3; length <= 200000; length *= 1.6, ++k) {
        const std::string name = "s" + std::to_string(k);
        const std::string value(static_cast<std::size_t>(length), static_cast<char>('a' + k % 26));
        if (attempt("/S@" + name, [&] { file.writeAttribute("/S", name, value); }) &&
            k % 4 == 3) {
            arma::Mat<float> matrix(2, 2, arma::fill::value(static_cast<float>(k) + 0.5f));
            attempt("/S/m" + std::to_string(k),
                    [&] { file.writeArray("/S", "m" + std::to_string(k), matrix); });
        }
    }
    return 0;
}

int writeChain(const std::string& configurationFile, const std::string& fileName, int exposures) {
    // A chain ends the process on what it cannot go on from (a catalogue it cannot read, say),
    // which only the log says.
    Log.addOutputStream(std::cerr, Logger::ERROR);
    using Chain = OwningChain<SimulationChain<Detector>>;
    std::unique_ptr<Chain> chain;
    if (!reportFailure("open", [&] {
            chain = std::make_unique<Chain>(loadConfiguration(configurationFile), fileName);
            chain->detector.setPsfForSubfield();
        })) {
        return 1;
    }
    double time = 0.0;
    for (int k = 0; k < exposures; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/Images/image%06d", k);
        if (!reportFailure(name, [&] { time = chain->detector.takeExposure(time, 1.0); })) {
            return 1;
        }
        report(std::string("written ") + name);
    }
    // The normal end of the run writes the histories, so that a failure reaches this caller.
    if (!reportFailure("histories", [&] { chain->flushHistories(); })) {
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "images" && argc == 3) {
        return writeImages(argv[2], 16, 64);
    }
    if (mode == "images" && argc == 4 && std::atoi(argv[3]) > 0) {
        return writeImages(argv[2], std::atoi(argv[3]), 1);
    }
    if (mode == "images" && argc == 5 && std::atoi(argv[3]) > 0 && std::atoi(argv[4]) >= 0) {
        return writeImages(argv[2], std::atoi(argv[3]), 1, std::atoi(argv[4]));
    }
    if (mode == "undone" && argc == 4 && std::atoi(argv[3]) > 0 && std::atoi(argv[3]) <= 8) {
        return writeImages(argv[2], std::atoi(argv[3]), 1, 0, true);
    }
    if (mode == "nested" && argc == 3) {
        return writeNested(argv[2]);
    }
    if (mode == "strings" && argc == 3) {
        return writeStrings(argv[2]);
    }
    if (mode == "chain" && argc == 5) {
        return writeChain(argv[2], argv[3], std::atoi(argv[4]));
    }
    std::fprintf(stderr,
                 "usage: stopPointWriter images <output.hdf5> [<count> [<first>]]\n"
                 "       stopPointWriter undone <output.hdf5> <count of at most 8>\n"
                 "       stopPointWriter nested <output.hdf5>\n"
                 "       stopPointWriter strings <output.hdf5>\n"
                 "       stopPointWriter chain <configuration.yaml> <output.hdf5> <exposures>\n"
                 "An output that cannot be opened: \"refused open: <message>\", exit status 1.\n");
    return 2;
}
