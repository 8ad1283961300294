#include "FileUtilities.h"

#include "Logger.h"

#include <cstdio>
#include <fstream>

namespace FileUtilities {

bool fileExists(const std::string& path) {
    std::ifstream stream(path);
    return stream.is_open();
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
