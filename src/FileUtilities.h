// Stateless file-system helpers: existence, relative-path test and removal of files.
#ifndef FILE_UTILITIES_H
#define FILE_UTILITIES_H

#include <string>

namespace FileUtilities {

// True if the path can be opened for reading (relative paths count from the working directory).
// A file that exists but is not readable counts as absent.
bool fileExists(const std::string& path);

// True unless the path begins with '/'; the empty path counts as relative.
bool isRelative(const std::string& path);

// Deletes the file if fileExists() holds; a failed deletion is logged as a warning, nothing is
// thrown. A path that is not a readable file is left alone silently.
void remove(const std::string& path);

}  // namespace FileUtilities

#endif
