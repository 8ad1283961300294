// Opens that fail change nothing: files that are not HDF5, a file that another process holds open
// to write, and a second open of a file within this process, each with the file's bytes compared
// before and after; and the messages of outputs that cannot be made or opened, from HDF5File and
// from stopPointWriter.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hdf5_file_open_refusal_test {

constexpr int kArrayLength = 100;

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The end of addresses that the version 0 superblock of the file records.
std::uint64_t recordedEnd(const std::string& path) {
    constexpr std::size_t kEndOfAddresses = 40;
    const std::string bytes = bytesOf(path);
    std::uint64_t end = 0;
    for (std::size_t k = 8; bytes.size() >= kEndOfAddresses + 8 && k-- > 0;) {
        end = (end << 8) | static_cast<unsigned char>(bytes[kEndOfAddresses + k]);
    }
    return end;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

off_t sizeOf(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// What open() ended with: "opened", or the exception's type and text.
std::string openOutcome(HDF5File& file, const std::string& path, bool readOnly) {
    try {
        file.open(path, readOnly);
        return "opened";
    } catch (const H5::FileIException& exception) {
        return "H5::FileIException: " + exception.getDetailMsg();
    } catch (const H5FileException& exception) {
        return std::string("H5FileException: ") + exception.what();
    } catch (const H5::Exception& exception) {
        return "H5::Exception: " + exception.getDetailMsg();
    }
}

std::string refusal(const std::string& path, const std::string& why) {
    return "H5::FileIException: HDF5File::open(): cannot open HDF5 file " + path + ": " + why;
}

std::vector<double> arrayNumbered(int k) { return std::vector<double>(kArrayLength, k + 0.25); }

void writeNumbered(HDF5File& file, int k) {
    std::vector<double> values = arrayNumbered(k);
    file.writeArray("/G", "d" + std::to_string(k), values.data(), kArrayLength);
}

class HDF5FileOpenRefusal : public testing::Test {
protected:
    void SetUp() override {
        scratch.setPrefix(testScratchName("hdf5FileOpenRefusal_"));
        H5::Exception::dontPrint();
    }

    ScratchFiles scratch;
};

// Files a user may give by mistake for an output or a PSF library, none of them HDF5.
TEST_F(HDF5FileOpenRefusal, AFileThatIsNotHDF5IsRefusedAndKeepsEveryByte) {
    std::string tarLike(3 * 512, '\0');
    tarLike.replace(0, 9, "notes.txt");
    tarLike.replace(257, 5, "ustar");
    tarLike.replace(512, 27, "the notes of the night run\n");
    const struct {
        const char* kind;
        std::string bytes;
    } cases[] = {
        {"a text file of 25 bytes", "the parameters of run 42\n"},
        {"1 MB of zeros", std::string(1 << 20, '\0')},
        {"a tar archive", tarLike},
        {"a copy of an executable", bytesOf(KORVAN_STOP_POINT_WRITER)},
    };
    ASSERT_EQ(25u, cases[0].bytes.size());
    ASSERT_GT(cases[3].bytes.size(), 0u);
    for (const auto& c : cases) {
        for (const bool readOnly : {false, true}) {
            SCOPED_TRACE(std::string(c.kind) + (readOnly ? ", to read" : ", to write"));
            const std::string path = scratch.add("notHDF5");
            writeBytes(path, c.bytes);
            HDF5File file;
            EXPECT_EQ(refusal(path, "it is not an HDF5 file"), openOutcome(file, path, readOnly));
            EXPECT_TRUE(bytesOf(path) == c.bytes)
                << "the file changed: " << sizeOf(path) << " bytes instead of " << c.bytes.size();
            EXPECT_THROW(file.hasGroup("/"), H5FileException);
        }
    }
}

// The library opens a file through the driver before it takes its lock: a refused open must not
// cut the file under the writer, which then goes on and leaves a whole file.
TEST_F(HDF5FileOpenRefusal, AFileThatAnotherProcessHoldsIsRefusedAndKeepsEveryByte) {
    const std::string path = scratch.add("held.hdf5");
    struct Holder {
        const char* name;
        std::function<void()> beforeWaiting, afterWaiting;
        std::function<void(H5::H5File&)> check;  // of the file the holder left
    };
    // The child's objects live from the first change to the last.
    static HDF5File* held = nullptr;
    static hid_t libraryFile = H5I_INVALID_HID;
    const Holder holders[] = {
        {"a writer of HDF5File",
         [&] {
             held = new HDF5File(path, false);
             writeNumbered(*held, 1);
         },
         [&] {
             writeNumbered(*held, 2);
             held->close();
         },
         [&](H5::H5File& raw) {
             for (int k : {0, 1, 2}) {
                 SCOPED_TRACE("array d" + std::to_string(k));
                 std::vector<double> values(kArrayLength);
                 raw.openDataSet("/G/d" + std::to_string(k))
                     .read(values.data(), H5::PredType::NATIVE_DOUBLE);
                 EXPECT_EQ(arrayNumbered(k), values);
             }
         }},
        {"a writer of HDF5's default driver",
         [&] {
             libraryFile = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
             H5Gclose(H5Gcreate2(libraryFile, "/H", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
             H5Fflush(libraryFile, H5F_SCOPE_LOCAL);
         },
         [&] {
             H5Gclose(H5Gcreate2(libraryFile, "/H/K", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
             H5Fclose(libraryFile);
         },
         [&](H5::H5File& raw) { EXPECT_GT(H5Lexists(raw.getId(), "/H/K", H5P_DEFAULT), 0); }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        FileUtilities::remove(path);
        {
            HDF5File first(path, false);
            first.createGroup("/G");
            writeNumbered(first, 0);
        }
        HoldingProcess child(holder.beforeWaiting, holder.afterWaiting);
        ASSERT_TRUE(child.isHolding());
        for (const bool readOnly : {false, true}) {
            SCOPED_TRACE(readOnly ? "opened to read" : "opened to write");
            const std::string before = bytesOf(path);
            HDF5File file;
            EXPECT_EQ(refusal(path, "another process has it open"),
                      openOutcome(file, path, readOnly));
            EXPECT_TRUE(bytesOf(path) == before)
                << "the file changed: " << sizeOf(path) << " bytes instead of " << before.size();
            EXPECT_THROW(file.hasGroup("/"), H5FileException);
        }
        EXPECT_EQ(0, child.finish());
        try {
            H5::H5File raw(path, H5F_ACC_RDONLY);
            holder.check(raw);
        } catch (const H5::Exception& exception) {
            ADD_FAILURE() << "the holder's file does not read: " << exception.getDetailMsg();
        }
    }
}

// The library opens a file it holds already once more through the driver before it finds that
// it does: that open must keep the space reserved ahead for the first.
TEST_F(HDF5FileOpenRefusal, ASecondOpenInThisProcessKeepsTheSpaceReservedAhead) {
    const std::string path = scratch.add("twice.hdf5");
    HDF5File first(path, false);
    first.createGroup("/G");
    writeNumbered(first, 0);
    const off_t reserved = sizeOf(path);
    if (reserved <= static_cast<off_t>(recordedEnd(path))) {
        GTEST_SKIP() << "this filesystem reserves nothing ahead";
    }
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "opened to read" : "opened to write");
        HDF5File second(path, readOnly);
        EXPECT_EQ(reserved, sizeOf(path));
        EXPECT_TRUE(second.hasDataset("/G", "d0"));
        second.close();
        EXPECT_EQ(reserved, sizeOf(path));
    }
    writeNumbered(first, 1);
    first.close();
    H5::H5File raw(path, H5F_ACC_RDONLY);
    EXPECT_GT(H5Lexists(raw.getId(), "/G/d1", H5P_DEFAULT), 0);
}

// An output that cannot be made or opened, as the user meets it: the message names the path and
// the reason, whether HDF5File raises it or stopPointWriter reports it (exit status 1, its
// first line "refused open: ..."), and the file that is there keeps every byte.
TEST_F(HDF5FileOpenRefusal, AnOutputThatCannotBeMadeOrOpenedNamesThePathAndWhy) {
    constexpr uid_t kNobody = 65534;
    const bool root = geteuid() == 0;
    char directoryTemplate[] = "/tmp/hdf5FileOpenRefusal_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directoryTemplate));
    const std::string directory = directoryTemplate;
    const std::string readOnlyDirectory = directory + "/readOnly";
    const std::string mountPoint = directory + "/mounted";
    ASSERT_EQ(0, mkdir(readOnlyDirectory.c_str(), 0555));
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0755));
    ASSERT_EQ(0, chmod(directory.c_str(), 0755));
    const std::string rootOnly = directory + "/rootOnly.hdf5";
    writeBytes(rootOnly, "a file only its owner reads\n");
    ASSERT_EQ(0, chmod(rootOnly.c_str(), 0600));
    const std::string text = directory + "/notes.txt";
    writeBytes(text, "the parameters of run 4\n");
    const bool mounted =
        root && mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;

    struct Case {
        const char* name;
        std::string path;
        std::string expected;  // the message
        bool asNobody;         // the user has no privileges (root's would pass)
        bool possible;
    };
    const auto create = [](const std::string& path, int error) {
        return "HDF5File::open(): cannot create HDF5 file " + path + ": " + std::strerror(error);
    };
    const Case cases[] = {
        {"a missing directory", directory + "/missing/out.hdf5",
         create(directory + "/missing/out.hdf5", ENOENT), false, true},
        {"a file that is not HDF5", text,
         "HDF5File::open(): cannot open HDF5 file " + text + ": it is not an HDF5 file", false,
         true},
        {"a read-only directory", readOnlyDirectory + "/out.hdf5",
         create(readOnlyDirectory + "/out.hdf5", EACCES), true, root},
        {"a file only root reads", rootOnly, create(rootOnly, EACCES), true, root},
        {"a read-only filesystem", mountPoint + "/out.hdf5",
         create(mountPoint + "/out.hdf5", EROFS), false, mounted},
    };
    const std::vector<std::vector<std::string>> writers = {
        {"images"}, {"nested"}, {"chain", "../testData/detectorBehaviour.yaml"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.possible) {
            std::printf("skipped the case of %s: needs root\n", c.name);
            continue;
        }
        const std::string before = bytesOf(c.path);
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            if (c.asNobody &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                report += "cannot drop privileges\n";
                return;
            }
            HDF5File file;
            const std::string outcome = openOutcome(file, c.path, false);
            report += outcome.substr(outcome.find(": ") + 2) + "\n";
            for (const std::vector<std::string>& writer : writers) {
                std::vector<std::string> arguments = {KORVAN_STOP_POINT_WRITER};
                arguments.insert(arguments.end(), writer.begin(), writer.end());
                arguments.push_back(c.path);
                if (writer.front() == "chain") {
                    arguments.push_back("1");
                }
                const ChildOutcome run = runProgram(arguments, {});
                report += writer.front() + " " + describeStatus(run.status) + ": " +
                          (linesOf(run.report).empty() ? "" : linesOf(run.report).front()) + "\n";
            }
        });
        const std::vector<std::string> expected = {
            c.expected,
            "images exited with 1: refused open: " + c.expected,
            "nested exited with 1: refused open: " + c.expected,
            "chain exited with 1: refused open: " + c.expected,
        };
        EXPECT_EQ(expected, linesOf(outcome.report));
        EXPECT_TRUE(bytesOf(c.path) == before);
    }
    if (mounted) {
        umount(mountPoint.c_str());
    }
    FileUtilities::remove(rootOnly);
    FileUtilities::remove(text);
    rmdir(mountPoint.c_str());
    rmdir(readOnlyDirectory.c_str());
    rmdir(directory.c_str());
}

}  // namespace hdf5_file_open_refusal_test
