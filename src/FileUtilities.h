// Stateless file-system helpers: existence, type, relative-path test and removal of files.
#ifndef FILE_UTILITIES_H
#define FILE_UTILITIES_H

#include <string>

namespace FileUtilities {

// True if the path names something this process may open for reading (relative paths count
// from the working directory). A file that exists but is not readable counts as absent. The
// path is tested, not opened: opening a FIFO would wait for a writer.
bool fileExists(const std::string& path);

// True if something other than a regular file is at the path: a directory, FIFO, socket or
// device (symbolic links followed). Reading one as a file blocks (a FIFO without a writer),
// never ends (/dev/zero) or fails on the first read (a directory); false where nothing is.
bool isNonRegularFile(const std::string& path);

// Whether the path names a regular file that this process may read (symbolic links followed),
// and if not, why, in the words a message would give.
struct FileAccess {
    bool missing = false;  // nothing is at the path (ENOENT), also where a link points nowhere
    std::string problem;   // empty when the file can be read: the errno's text ("Permission
                           // denied", "Too many levels of symbolic links") or "it is a
                           // directory", "it is a FIFO, not a regular file", ...
    bool readable() const { return problem.empty(); }
};
FileAccess regularFileAccess(const std::string& path);

// True unless the path begins with '/'; the empty path counts as relative.
bool isRelative(const std::string& path);

// Deletes the file if fileExists() holds; a failed deletion is logged as a warning, nothing is
// thrown. A path that is not a readable file is left alone silently.
void remove(const std::string& path);

}  // namespace FileUtilities

#endif
