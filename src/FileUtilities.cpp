#include "FileUtilities.h"

#include "Logger.h"

#include <cstdio>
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
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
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
