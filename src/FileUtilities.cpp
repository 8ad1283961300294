/*
 * Answers questions about paths through stat and faccessat, both following symbolic links.
 * regularFileAccess stops at the first failing check: stat, then file type, then read permission.
 * A directory is therefore reported by its kind, never by an errno text.
 */
#include "FileUtilities.h"

#include "Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileUtilities {

bool fileExists(const std::string& path) {
    // The effective ids, as open() would check them.
    return faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

bool isNonRegularFile(const std::string& path) {
    struct stat status;
    // If stat fails, for instance because nothing is there or a link dangles, the result is false.
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

namespace {

// What other than a regular file is at a path, as a message says it.
std::string kindOfNonRegularFile(mode_t mode) {
    if (S_ISDIR(mode)) {
        // Directories get no ", not a regular file" suffix.
        return "it is a directory";
    }
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of an unknown kind";
    // A FIFO, for example, yields "it is a FIFO, not a regular file".
    return std::string("it is ") + kind + ", not a regular file";
}

}  // namespace

FileAccess regularFileAccess(const std::string& path) {
    FileAccess access;
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        // Only ENOENT counts as missing. ELOOP or EACCES on a parent directory leave missing false
        // but still set problem.
        access.missing = (errno == ENOENT);
        access.problem = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        access.problem = kindOfNonRegularFile(status.st_mode);
    } else if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        // errno is read straight after faccessat fails, before any other call can overwrite it.
        access.problem = std::strerror(errno);
    }
    return access;
}

bool isRelative(const std::string& path) { return path.empty() || path[0] != '/'; }

void remove(const std::string& path) {
    if (!fileExists(path)) {
        return;
    }
    if (std::remove(path.c_str()) != 0) {
        Log.warning("Couldn't remove the file: " + path);
    }
}

}  // namespace FileUtilities
