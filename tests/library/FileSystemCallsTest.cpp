// FileSystemCalls on this machine's own filesystem: whole reads that end past the end of a file,
// reservations and their refusals, and new files under their names: where an unnamed or hidden
// file is made, what the hidden name looks like, which names count as the file's, and a link of
// an unnamed file with and without /proc. Each test has a scratch directory of its own in the run
// directory; cases that need a process of their own (a hang, a chroot, a mount namespace) run in
// a forked child.
#include "ChildProcess.h"
#include "FileSystemCalls.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace file_system_calls_test {

namespace fs = std::filesystem;

constexpr unsigned char kStale = 0xAA;

// A byte of the file at each address, never 0 and never the stale byte.
unsigned char fileByte(std::size_t address) {
    return static_cast<unsigned char>(1 + (address * 7) % 150);
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Where an open descriptor's file lies, as the kernel names it (through `descriptors`, an open
// /proc/self/fd, where given): an unnamed file shows as "<directory>/#<inode> (deleted)".
std::string linkTarget(int descriptor, int descriptors = AT_FDCWD) {
    char target[4096];
    const std::string self = (descriptors == AT_FDCWD ? "/proc/self/fd/" : "") +
                             std::to_string(descriptor);
    const ssize_t n = readlinkat(descriptors, self.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

std::string contentOf(const std::string& path) {
    std::ifstream input(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

class FileSystemCallsOnDisk : public testing::Test {
protected:
    void SetUp() override {
        directory = fs::absolute(testScratchName("FileSystemCalls_")).string();
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    std::string inScratch(const std::string& name) const { return directory + "/" + name; }

    // A file of `size` bytes of fileByte().
    std::string makeFile(const std::string& name, std::size_t size) const {
        std::string bytes(size, '\0');
        for (std::size_t k = 0; k < size; ++k) {
            bytes[k] = static_cast<char>(fileByte(k));
        }
        const std::string path = inScratch(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string directory;
};

TEST_F(FileSystemCallsOnDisk, ReadAllGivesTheFileAndZerosForEveryBytePastItsEnd) {
    // Into a buffer of stale bytes: each byte asked for within the file is the file's, each one
    // past its end reads as 0, whether the read starts inside, at or past the end.
    constexpr std::size_t kFileBytes = 5000;
    const std::string path = makeFile("read", kFileBytes);
    const struct {
        const char* name;
        std::uint64_t address;
        std::size_t size;
    } cases[] = {
        {"within the file", 100, 800},
        {"the whole file exactly", 0, kFileBytes},
        {"across the end by one byte", kFileBytes - 10, 11},
        {"across the end", 4096, 8192},
        {"from the first byte across the end", 0, 3 * kFileBytes},
        {"at the end", kFileBytes, 300},
        {"wholly past the end", 3 * kFileBytes, 64},
    };
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes(c.size + 16, kStale);
        ASSERT_EQ(0, FileSystemCalls::readAll(descriptor, bytes.data(), c.size, c.address));
        std::size_t wrong = 0;
        std::size_t firstWrong = c.size;
        for (std::size_t k = 0; k < c.size; ++k) {
            const std::uint64_t address = c.address + k;
            const unsigned char expected = address < kFileBytes ? fileByte(address) : 0;
            if (bytes[k] != expected) {
                firstWrong = std::min(firstWrong, k);
                ++wrong;
            }
        }
        EXPECT_EQ(0u, wrong) << "first at address " << c.address + firstWrong;
        // Nothing written past the bytes asked for.
        for (std::size_t k = c.size; k < bytes.size(); ++k) {
            EXPECT_EQ(kStale, bytes[k]) << "byte " << k - c.size << " past the buffer asked for";
        }
    }
    close(descriptor);
}

TEST_F(FileSystemCallsOnDisk, ReserveGivesTheRangeAskedForAndAnswersARefusalAtOnce) {
    const std::string path = inScratch("reserve");
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    ASSERT_EQ(0, FileSystemCalls::reserve(descriptor, 4096, 12288));
    struct stat status;
    ASSERT_EQ(0, fstat(descriptor, &status));
    // The file ends where the range does, and the whole range has blocks on disk.
    EXPECT_EQ(12288, status.st_size);
    EXPECT_GE(static_cast<long long>(status.st_blocks) * 512, 8192);
    ASSERT_EQ(0, FileSystemCalls::reserve(descriptor, 12288, 16384));
    ASSERT_EQ(0, fstat(descriptor, &status));
    EXPECT_EQ(16384, status.st_size);
    close(descriptor);

    // A refusal that another try cannot change comes back at once; a call that tries again
    // ends the child with SIGALRM.
    const int readOnly = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0) << std::strerror(errno);
    int channel[2];
    ASSERT_EQ(0, pipe(channel));
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        alarm(5);
        report += std::string("read-only: ") +
                  std::strerror(FileSystemCalls::reserve(readOnly, 0, 4096)) + "\n";
        report += std::string("pipe: ") +
                  std::strerror(FileSystemCalls::reserve(channel[1], 0, 4096)) + "\n";
    });
    EXPECT_EQ(std::string("read-only: ") + std::strerror(EBADF) + "\npipe: " +
                  std::strerror(ESPIPE) + "\n",
              outcome.report);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describeStatus(outcome.status);
    close(channel[0]);
    close(channel[1]);
    close(readOnly);
}

TEST(FileSystemCallsSpace, OnlyTheDiskTheQuotaAndTheLargestFileSizeAreLackOfSpace) {
    // These end a reservation for want of room; every other answer means the filesystem cannot
    // reserve, or failed, and must not be taken for a full disk.
    const struct {
        const char* name;
        int error;
        bool lackOfSpace;
    } cases[] = {
        {"ENOSPC", ENOSPC, true},        {"EDQUOT", EDQUOT, true},
        {"EFBIG", EFBIG, true},          {"EIO", EIO, false},
        {"EOPNOTSUPP", EOPNOTSUPP, false}, {"EINVAL", EINVAL, false},
        {"EINTR", EINTR, false},         {"EBADF", EBADF, false},
        {"no error", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.lackOfSpace, FileSystemCalls::isLackOfSpace(c.error));
    }
}

TEST_F(FileSystemCallsOnDisk, AnUnnamedFileIsMadeInTheDirectoryOfItsPath) {
    fs::create_directories(inScratch("outer/inner"));
    const struct {
        const char* name;
        std::string path;
        std::string directory;
    } cases[] = {
        {"two directories deep", inScratch("outer/inner/out.hdf5"), inScratch("outer/inner")},
        {"one directory deep", inScratch("out.hdf5"), directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptor = FileSystemCalls::openUnnamed(c.path);
        ASSERT_GE(descriptor, 0) << std::strerror(errno);
        EXPECT_EQ(0u, linkTarget(descriptor).rfind(c.directory + "/#", 0))
            << linkTarget(descriptor);
        close(descriptor);
    }
    // A bare name and a name in the root directory, in a child whose working directory, or root
    // (chroot, where this process may), is the scratch directory.
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        if (chdir(directory.c_str()) != 0) {
            report += "no chdir\n";
            return;
        }
        int descriptor = FileSystemCalls::openUnnamed("out.hdf5");
        report += "bare name: " +
                  (descriptor < 0 ? std::string(std::strerror(errno)) : linkTarget(descriptor)) +
                  "\n";
        close(descriptor);
        // /proc is out of reach once the root is the scratch directory.
        const int descriptors = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (chroot(directory.c_str()) != 0) {
            report += "root: no chroot\n";
            return;
        }
        descriptor = FileSystemCalls::openUnnamed("/out.hdf5");
        report += "root: " +
                  (descriptor < 0 ? std::string(std::strerror(errno))
                                  : linkTarget(descriptor, descriptors)) +
                  "\n";
        close(descriptor);
    });
    const std::vector<std::string> lines = linesOf(outcome.report);
    ASSERT_EQ(2u, lines.size()) << outcome.report;
    EXPECT_EQ(0u, lines[0].rfind("bare name: " + directory + "/#", 0)) << lines[0];
    if (lines[1] != "root: no chroot") {
        EXPECT_EQ(0u, lines[1].rfind("root: /#", 0)) << lines[1];
    }
}

TEST_F(FileSystemCallsOnDisk, AHiddenFileIsMadeBesideItsPathUnderANameOfItsOwn) {
    fs::create_directories(inScratch("outer/inner"));
    const mode_t mask = currentUmask();
    const std::string longName(250, 'n');
    const struct {
        const char* name;
        std::string path;
        std::string directory;
        std::string base;  // of the hidden name, before its suffix
    } cases[] = {
        {"two directories deep", inScratch("outer/inner/out.hdf5"), inScratch("outer/inner"),
         "out.hdf5"},
        {"a name of 250 bytes", inScratch(longName), directory, longName.substr(0, 240)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string temporaryPath;
        const int descriptor = FileSystemCalls::openTemporary(c.path, temporaryPath);
        ASSERT_GE(descriptor, 0) << std::strerror(errno);
        const std::string hidden = fs::path(temporaryPath).filename().string();
        EXPECT_EQ(c.directory, fs::path(temporaryPath).parent_path().string());
        ASSERT_EQ(c.base.size() + 8, hidden.size()) << hidden;
        EXPECT_EQ("." + c.base + ".", hidden.substr(0, c.base.size() + 2));
        struct stat status;
        ASSERT_EQ(0, fstat(descriptor, &status));
        EXPECT_TRUE(FileSystemCalls::names(temporaryPath, status.st_dev, status.st_ino));
        // The mode that open() would give the file.
        EXPECT_EQ(0666 & ~mask, status.st_mode & 0777);
        close(descriptor);
        unlink(temporaryPath.c_str());
    }
    {
        SCOPED_TRACE("a bare name");
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            std::string temporaryPath;
            const int descriptor = chdir(directory.c_str()) == 0
                                       ? FileSystemCalls::openTemporary("out.hdf5", temporaryPath)
                                       : -1;
            report += descriptor < 0 ? "not made\n" : temporaryPath + "\n";
            close(descriptor);
        });
        const std::vector<std::string> lines = linesOf(outcome.report);
        ASSERT_EQ(1u, lines.size()) << outcome.report;
        EXPECT_EQ(0u, lines[0].rfind(".out.hdf5.", 0)) << lines[0];
        EXPECT_EQ(16u, lines[0].size()) << lines[0];
        EXPECT_TRUE(fs::exists(inScratch(lines[0]))) << lines[0];
    }
    {
        SCOPED_TRACE("in a directory that does not exist");
        std::string temporaryPath;
        errno = 0;
        EXPECT_EQ(-1, FileSystemCalls::openTemporary(inScratch("missing/out.hdf5"), temporaryPath));
        EXPECT_EQ(ENOENT, errno) << std::strerror(errno);
    }
}

TEST_F(FileSystemCallsOnDisk, EveryHiddenNameDrawnIsOneOfItsOwnAndNamesTheFileMade) {
    // Enough draws that every letter of the suffix's alphabet and one past it would come up.
    constexpr int kDraws = 400;
    const std::string path = inScratch("out.hdf5");
    std::set<std::string> drawn;
    for (int k = 0; k < kDraws; ++k) {
        std::string temporaryPath;
        const int descriptor = FileSystemCalls::openTemporary(path, temporaryPath);
        ASSERT_GE(descriptor, 0) << std::strerror(errno);
        struct stat status;
        ASSERT_EQ(0, fstat(descriptor, &status));
        close(descriptor);
        ASSERT_TRUE(FileSystemCalls::names(temporaryPath, status.st_dev, status.st_ino))
            << "draw " << k;
        const std::string suffix = temporaryPath.substr(temporaryPath.size() - 6);
        for (const char letter : suffix) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(letter)))
                << "draw " << k << ": byte " << static_cast<int>(letter);
        }
        EXPECT_TRUE(drawn.insert(temporaryPath).second) << temporaryPath;
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(static_cast<std::size_t>(kDraws), files);
}

TEST_F(FileSystemCallsOnDisk, OnlyANameOfTheFileItselfNamesIt) {
    const std::string path = makeFile("file", 10);
    const std::string other = makeFile("other", 10);
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    ASSERT_EQ(0, link(path.c_str(), inScratch("hard link").c_str()));
    ASSERT_EQ(0, symlink(path.c_str(), inScratch("symbolic link").c_str()));
    const struct {
        const char* name;
        bool names;
    } cases[] = {{"file", true},
                 {"hard link", true},
                 {"symbolic link", false},
                 {"other", false},
                 {"missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.names, FileSystemCalls::names(inScratch(c.name), status.st_dev, status.st_ino));
    }
}

TEST_F(FileSystemCallsOnDisk, AnUnnamedFileIsLinkedWithAndWithoutProc) {
    // Without /proc (a mount namespace whose /proc is an empty tmpfs) the link goes by the
    // descriptor, which this process may where it has CAP_DAC_READ_SEARCH.
    const std::string taken = makeFile("taken", 10);
    const std::string takenContent = contentOf(taken);
    for (const bool withoutProc : {false, true}) {
        SCOPED_TRACE(withoutProc ? "without /proc" : "through /proc");
        const std::string path = inScratch(withoutProc ? "linked without proc" : "linked");
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            if (withoutProc &&
                (unshare(CLONE_NEWNS) != 0 ||
                 mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("none", "/proc", "tmpfs", 0, nullptr) != 0)) {
                report += "no mount namespace\n";
                return;
            }
            const int descriptor = FileSystemCalls::openUnnamed(path);
            if (descriptor < 0 || write(descriptor, "unnamed", 7) != 7) {
                report += "no unnamed file\n";
                return;
            }
            report += std::string("linked: ") +
                      std::strerror(FileSystemCalls::linkUnnamed(descriptor, path)) + "\n";
            report += std::string("onto a name taken: ") +
                      std::strerror(FileSystemCalls::linkUnnamed(descriptor, taken)) + "\n";
            close(descriptor);
        });
        if (outcome.report == "no mount namespace\n") {
            GTEST_SKIP() << "this process may not make a mount namespace";
        }
        EXPECT_EQ(std::string("linked: ") + std::strerror(0) +
                      "\nonto a name taken: " + std::strerror(EEXIST) + "\n",
                  outcome.report);
        EXPECT_EQ("unnamed", contentOf(path));
        EXPECT_EQ(takenContent, contentOf(taken));
    }
}

TEST_F(FileSystemCallsOnDisk, ATemporaryFileTakesItsNameOnlyWhileTheNameIsFreeAndItsOwn) {
    const std::string path = inScratch("out.hdf5");
    std::string temporaryPath;
    const int descriptor = FileSystemCalls::openTemporary(path, temporaryPath);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    struct stat status;
    ASSERT_EQ(0, fstat(descriptor, &status));
    ASSERT_EQ(7, write(descriptor, "made it", 7));
    close(descriptor);
    {
        SCOPED_TRACE("the name taken");
        const std::string taken = makeFile("out.hdf5", 10);
        const std::string takenContent = contentOf(taken);
        EXPECT_EQ(EEXIST,
                  FileSystemCalls::renameTemporary(temporaryPath, path, status.st_dev, status.st_ino));
        EXPECT_EQ(takenContent, contentOf(path));
        EXPECT_EQ("made it", contentOf(temporaryPath));
        unlink(path.c_str());
    }
    {
        SCOPED_TRACE("the hidden name no longer the file's");
        const std::string moved = inScratch("moved");
        ASSERT_EQ(0, rename(temporaryPath.c_str(), moved.c_str()));
        makeFile(fs::path(temporaryPath).filename().string(), 10);
        EXPECT_EQ(ENOENT,
                  FileSystemCalls::renameTemporary(temporaryPath, path, status.st_dev, status.st_ino));
        EXPECT_FALSE(fs::exists(path));
        ASSERT_EQ(0, unlink(temporaryPath.c_str()));
        ASSERT_EQ(0, rename(moved.c_str(), temporaryPath.c_str()));
    }
    {
        SCOPED_TRACE("the name free");
        EXPECT_EQ(0,
                  FileSystemCalls::renameTemporary(temporaryPath, path, status.st_dev, status.st_ino));
        EXPECT_EQ("made it", contentOf(path));
        EXPECT_FALSE(fs::exists(temporaryPath));
    }
}

}  // namespace file_system_calls_test
