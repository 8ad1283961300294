// Every fallback of FileSystemCalls run in this process: the C library's posix_fallocate,
// renameat2, link and lstat are wrapped at link time (CMakeLists.txt) and, while a test asks,
// answer as an interrupted reservation, a filesystem without RENAME_NOREPLACE (NFS), without
// hard links (FAT), a link whose reply was lost (NFS answers EEXIST to a link it made) or a name
// whose check fails. Otherwise they pass every call on.
#include "FileSystemCalls.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
// With the linker's --wrap option, calls the program makes to the plain names reach the __wrap_
// functions below, and these __real_ names reach the C library's own functions.
int __real_posix_fallocate(int descriptor, off_t offset, off_t length);
int __real_renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
                     unsigned int flags);
int __real_link(const char* from, const char* to);
int __real_lstat(const char* path, struct stat* status);
}

namespace file_system_calls_fallback_test {

// What the wrapped calls answer; 0 passes a call on.
struct Answers {
    // posix_fallocate reports failure through its return value, so this answer is returned as is;
    // the rename, link and name-check answers go into errno, with -1 returned.
    std::atomic<int> reservation{0};
    std::atomic<int> reservationTimes{0};  // the first calls that answer it; the rest pass on
    std::atomic<int> rename{0};            // renameat2 with RENAME_NOREPLACE
    std::atomic<int> link{0};
    std::atomic<bool> linkThenEexist{false};  // links, then answers EEXIST
    std::atomic<int> checkOfTheName{0};       // lstat of `checkedName`
    std::string checkedName;
    // The counters go up on every call, answered or not, so a test can tell how many times
    // FileSystemCalls tried.
    std::atomic<int> reservations{0};  // calls made, answered or passed on
    std::atomic<int> links{0};
    std::atomic<int> renames{0};
} answers;

// The answers are shared by the whole process, so SetUp, TearDown and each case clear them;
// otherwise one case's answers would reach the next case or another test.
void resetAnswers() {
    answers.reservation = 0;
    answers.reservationTimes = 0;
    answers.rename = 0;
    answers.link = 0;
    answers.linkThenEexist = false;
    answers.checkOfTheName = 0;
    answers.checkedName.clear();
    answers.reservations = 0;
    answers.links = 0;
    answers.renames = 0;
}

}  // namespace file_system_calls_fallback_test

extern "C" {

namespace fallback = file_system_calls_fallback_test;

// The post-increment counts this call before the comparison. With reservationTimes 2, calls 0 and
// 1 get the answer and call 2 reaches the real posix_fallocate, which gives "interrupted twice"
// its 3 calls.
int __wrap_posix_fallocate(int descriptor, off_t offset, off_t length) {
    // Answered `reservationTimes` times, then passed on: a loop that would try again for ever
    // ends with the real call's answer.
    if (fallback::answers.reservations++ < fallback::answers.reservationTimes &&
        fallback::answers.reservation != 0) {
        return fallback::answers.reservation;
    }
    return __real_posix_fallocate(descriptor, offset, length);
}

// While rename is nonzero, every call fails with that errno, whatever its flags, and the file is
// not moved.
int __wrap_renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
                     unsigned int flags) {
    ++fallback::answers.renames;
    if (fallback::answers.rename != 0) {
        errno = fallback::answers.rename;
        return -1;
    }
    return __real_renameat2(fromDirectory, from, toDirectory, to, flags);
}

// linkThenEexist makes the real link first, so the new name exists although the caller is told
// EEXIST. The case "a link whose reply was lost" still expects renameTemporary to return 0.
int __wrap_link(const char* from, const char* to) {
    ++fallback::answers.links;
    if (fallback::answers.link != 0) {
        errno = fallback::answers.link;
        return -1;
    }
    const int made = __real_link(from, to);
    if (made == 0 && fallback::answers.linkThenEexist) {
        errno = EEXIST;
        return -1;
    }
    return made;
}

// Only an lstat of exactly checkedName is failed, so checks of other paths still reach the real
// call.
int __wrap_lstat(const char* path, struct stat* status) {
    if (fallback::answers.checkOfTheName != 0 && fallback::answers.checkedName == path) {
        errno = fallback::answers.checkOfTheName;
        return -1;
    }
    return __real_lstat(path, status);
}

}  // extern "C"

namespace file_system_calls_fallback_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing name and an empty file look
// the same.
std::string contentOf(const std::string& path) {
    std::ifstream input(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

class FileSystemCallsFallback : public testing::Test {
protected:
    // The directory is emptied first, so files left by an earlier run are not counted.
    void SetUp() override {
        resetAnswers();
        directory = fs::absolute(testScratchName("FileSystemCallsFallback_")).string();
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override {
        resetAnswers();
        fs::remove_all(directory);
    }

    std::string inScratch(const std::string& name) const { return directory + "/" + name; }

    std::string directory;
};

TEST_F(FileSystemCallsFallback, AReservationIsTriedAgainOnlyWhileItIsInterrupted) {
    const std::string path = inScratch("reserve");
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    const struct {
        const char* name;
        int answer;
        int times;
        int result;  // of reserve()
        int calls;
    } cases[] = {
        {"interrupted twice", EINTR, 2, 0, 3},
        {"not supported", EOPNOTSUPP, 1000, EOPNOTSUPP, 1},
        {"invalid", EINVAL, 1000, EINVAL, 1},
        {"a full disk", ENOSPC, 1000, ENOSPC, 1},
        {"a device error", EIO, 1000, EIO, 1},
    };
    // One descriptor serves every case, and end is the size the file should have. Only a case that
    // returns 0 moves end by 4096, so a refused reservation must leave the size as it was.
    off_t end = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetAnswers();
        answers.reservation = c.answer;
        answers.reservationTimes = c.times;
        // reserve returns an error number itself, 0 on success, not -1 with errno.
        EXPECT_EQ(c.result, FileSystemCalls::reserve(descriptor, end, end + 4096));
        // Each refusal other than EINTR expects exactly 1 call, even with 1000 answers ready, so
        // reserve must not try again for those.
        EXPECT_EQ(c.calls, answers.reservations.load());
        if (c.result == 0) {
            end += 4096;
        }
        struct stat status;
        ASSERT_EQ(0, fstat(descriptor, &status));
        EXPECT_EQ(end, status.st_size);
    }
    close(descriptor);
}

// A new file under its hidden name; its device and inode.
struct Temporary {
    std::string path;
    dev_t device;
    ino_t inode;
};

// The cases expect a chain of steps. RENAME_NOREPLACE comes first. On EINVAL, ENOSYS or
// EOPNOTSUPP, link is used. If link answers EPERM, EOPNOTSUPP or ENOSYS, the last step checks the
// name with lstat. Any other answer, such as EXDEV or EACCES, comes back as it is.
TEST_F(FileSystemCallsFallback, EachWayOfRenamingGivesTheNameOnlyWhileItIsFree) {
    constexpr char kMade[] = "the new file";
    constexpr char kOthers[] = "another run's file";
    const struct {
        const char* name;
        int rename;  // renameat2's answer
        int link;    // link's answer
        bool linkThenEexist;
        int checkOfTheName;  // lstat's answer for the name, in the last fallback
        bool nameTaken;
        int result;
        int links;  // calls of link
    } cases[] = {
        {"RENAME_NOREPLACE", 0, 0, false, 0, false, 0, 0},
        {"RENAME_NOREPLACE, the name taken", 0, 0, false, 0, true, EEXIST, 0},
        {"renameat2 refused otherwise", EXDEV, 0, false, 0, false, EXDEV, 0},
        {"a link (EINVAL)", EINVAL, 0, false, 0, false, 0, 1},
        {"a link (ENOSYS)", ENOSYS, 0, false, 0, false, 0, 1},
        {"a link (EOPNOTSUPP)", EOPNOTSUPP, 0, false, 0, false, 0, 1},
        {"a link, the name taken", EINVAL, 0, false, 0, true, EEXIST, 1},
        {"a link whose reply was lost", EINVAL, 0, true, 0, false, 0, 1},
        {"a link refused otherwise", EINVAL, EACCES, false, 0, false, EACCES, 1},
        {"a rename (EPERM)", EINVAL, EPERM, false, 0, false, 0, 1},
        {"a rename (EOPNOTSUPP)", EINVAL, EOPNOTSUPP, false, 0, false, 0, 1},
        {"a rename (ENOSYS)", EINVAL, ENOSYS, false, 0, false, 0, 1},
        {"a rename, the name taken", EINVAL, EPERM, false, 0, true, EEXIST, 1},
        {"a rename, the name not checked", EINVAL, EPERM, false, EIO, true, EIO, 1},
    };
    const std::string path = inScratch("out.hdf5");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetAnswers();
        fs::remove(path);
        Temporary temporary;
        // openTemporary fills in the hidden path. The device and inode from fstat let
        // renameTemporary check that the hidden name still names this file.
        const int descriptor = FileSystemCalls::openTemporary(path, temporary.path);
        ASSERT_GE(descriptor, 0) << std::strerror(errno);
        struct stat status;
        ASSERT_EQ(0, fstat(descriptor, &status));
        temporary.device = status.st_dev;
        temporary.inode = status.st_ino;
        ASSERT_EQ(static_cast<ssize_t>(sizeof kMade - 1), write(descriptor, kMade, sizeof kMade - 1));
        close(descriptor);
        // The other file is written after the temporary one exists, so the name is taken only at
        // the rename, and EEXIST must leave its content as it was.
        if (c.nameTaken) {
            std::ofstream(path, std::ios::binary) << kOthers;
        }
        answers.rename = c.rename;
        answers.link = c.link;
        answers.linkThenEexist = c.linkThenEexist;
        answers.checkOfTheName = c.checkOfTheName;
        // checkedName is set in every case, but lstat fails only where checkOfTheName is nonzero.
        answers.checkedName = path;
        EXPECT_EQ(c.result, FileSystemCalls::renameTemporary(temporary.path, path,
                                                             temporary.device, temporary.inode));
        EXPECT_EQ(c.links, answers.links.load());
        // The answers are cleared before the checks, so the checks' own file calls reach the real
        // library.
        resetAnswers();
        if (c.result == 0) {
            EXPECT_EQ(kMade, contentOf(path));
            EXPECT_FALSE(fs::exists(temporary.path)) << "the hidden name is left";
        } else {
            // On failure the name holds either the other file or nothing. The new file must stay
            // under its hidden name, because only that name still reaches it.
            EXPECT_EQ(c.nameTaken ? std::string(kOthers) : std::string(), contentOf(path));
            EXPECT_EQ(kMade, contentOf(temporary.path)) << "the new file is lost";
        }
        // After a success the hidden name is already gone, and fs::remove just returns false.
        fs::remove(temporary.path);
    }
}

}  // namespace file_system_calls_fallback_test
