// The system calls under the ordered HDF5 driver: whole reads and writes, reservations on disk,
// and new files that get their name only once they are whole, never in place of another file.
// Each returns 0 or the errno of its failure unless it says otherwise.
#ifndef FILE_SYSTEM_CALLS_H
#define FILE_SYSTEM_CALLS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace FileSystemCalls {

// Writes all bytes at `address`.
int writeAll(int descriptor, const unsigned char* bytes, std::size_t size, std::uint64_t address);

// Reads what is on disk; bytes past the end of the file read as zero.
int readAll(int descriptor, unsigned char* bytes, std::size_t size, std::uint64_t address);

// Reserves [from, to) on disk with posix_fallocate, again while it is interrupted.
int reserve(int descriptor, std::uint64_t from, std::uint64_t to);

// A refusal for want of room: the disk, the quota or the largest file size.
bool isLackOfSpace(int error);

// A new file without a name (O_TMPFILE) in the directory of `path` (the working directory for a
// bare name), read/write; its descriptor, or -1 with errno.
int openUnnamed(const std::string& path);

// Where the filesystem cannot make a file without a name (NFS): a new file under a unique hidden
// name beside `path`, ".out.hdf5.k3Xq9Z", given in temporaryPath, with the mode that open()
// would give the file; its descriptor, or -1 with errno.
int openTemporary(const std::string& path, std::string& temporaryPath);

// Whether `path` names the file of that device and inode (and not one that took the name).
bool names(const std::string& path, dev_t device, ino_t inode);

// Links the file without a name open as `descriptor` under `path`.
int linkUnnamed(int descriptor, const std::string& path);

// Gives the file of that device and inode, under temporaryPath, the name `path`, never in place
// of a file of that name.
int renameTemporary(const std::string& temporaryPath, const std::string& path, dev_t device,
                    ino_t inode);

}  // namespace FileSystemCalls

#endif
