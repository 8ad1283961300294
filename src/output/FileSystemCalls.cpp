#include "FileSystemCalls.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileSystemCalls {

// Writes all bytes at `address`; the errno of a failure.
int writeAll(int descriptor, const unsigned char* bytes, std::size_t size, std::uint64_t address) {
    while (size > 0) {
        const ssize_t n = pwrite(descriptor, bytes, size, static_cast<off_t>(address));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        address += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Reads what is on disk; bytes past the end of the file read as zero. The errno of a failure.
int readAll(int descriptor, unsigned char* bytes, std::size_t size, std::uint64_t address) {
    while (size > 0) {
        const ssize_t n = pread(descriptor, bytes, size, static_cast<off_t>(address));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            std::memset(bytes, 0, size);
            return 0;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        address += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// A refusal for want of room: the disk, the quota or the largest file size.
bool isLackOfSpace(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

// Reserves [from, to) on disk with posix_fallocate; its answer.
int reserve(int descriptor, std::uint64_t from, std::uint64_t to) {
    int error = 0;
    do {
        error =
            posix_fallocate(descriptor, static_cast<off_t>(from), static_cast<off_t>(to - from));
    } while (error == EINTR);
    return error;
}

int openUnnamed(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

int openTemporary(const std::string& path, std::string& temporaryPath) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::uint64_t drawn = 0;
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Short enough to leave room for the suffix within a name's 255 bytes.
    const std::string base = path.substr(directory.size(), 240);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = (static_cast<std::uint64_t>(getpid()) << 32) ^
                          static_cast<std::uint64_t>(now.tv_nsec) ^
                          (static_cast<std::uint64_t>(now.tv_sec) << 20);
    // Six of 62 letters make 5.7e10 names: one taken is a rare chance, and a hundred taken in a
    // row are no chance but a directory that answers EEXIST to every new name, where the open
    // gives up instead of trying forever.
    constexpr int kNamingAttempts = 100;
    for (int attempt = 0; attempt < kNamingAttempts; ++attempt) {
        // splitmix64: another name for each attempt and each file of the process
        std::uint64_t bits = state + 0x9E3779B97F4A7C15ull * ++drawn;
        bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
        bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
        bits ^= bits >> 31;
        std::string suffix(6, 'a');
        for (char& letter : suffix) {
            letter = kLetters[bits % (sizeof kLetters - 1)];
            bits /= sizeof kLetters - 1;
        }
        temporaryPath = directory + "." + base + "." + suffix;
        const int descriptor =
            open(temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) {
            return descriptor;
        }
    }
    errno = EEXIST;
    return -1;
}

bool names(const std::string& path, dev_t device, ino_t inode) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// Through /proc, which any user may; without /proc, by the descriptor, which needs
// CAP_DAC_READ_SEARCH.
int linkUnnamed(int descriptor, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != ENOENT) {
        return error;
    }
    return linkat(descriptor, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int renameTemporary(const std::string& temporaryPath, const std::string& path, dev_t device,
                    ino_t inode) {
    const char* from = temporaryPath.c_str();
    const char* to = path.c_str();
    if (!names(temporaryPath, device, inode)) {
        return ENOENT;
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno;
    }
    // A filesystem without it (NFS): a second link, which never replaces a file either. NFS may
    // answer EEXIST to a link it made, when its reply was lost and the request sent again.
    if (link(from, to) == 0 || (errno == EEXIST && names(path, device, inode))) {
        if (names(temporaryPath, device, inode)) {
            unlink(from);
        }
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
    // Neither (FAT, some FUSE filesystems): the name is found free just before it is taken.
    struct stat status;
    if (lstat(to, &status) == 0) {
        return EEXIST;
    }
    if (errno != ENOENT) {
        return errno;
    }
    return rename(from, to) == 0 ? 0 : errno;
}

}  // namespace FileSystemCalls
