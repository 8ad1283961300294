// How HDF5File keeps the files it writes readable whatever stops the process, and complete up to
// the last change written out.
//
// Every file is opened through a file driver of our own, which writes what HDF5's own POSIX driver
// writes, in an order that keeps the file on disk valid at every single write:
// - what the file on disk cannot reference yet (space beyond the end of the file that its
//   superblock records) is written at once;
// - every write into the file as it stands on disk waits for the write-out (H5Fflush), which
//   writes it after everything it may reference: new objects and raw data first, then the
//   superblock with the new end of the file, global and local heaps, object headers, B-tree
//   nodes (parents before children), and last the symbol-table nodes that link new objects into
//   their groups. A process killed at any write leaves the file of the last write-out, possibly
//   with objects that nothing links to; no link points to an object that was never written.
// - space is reserved on disk (posix_fallocate) as the library extends the file, so that a full
//   disk refuses the change that needs the space before anything of it is written. A little more
//   is reserved where there is room, for the changes to come, and given back at the close.
//   Filesystems that cannot reserve space write without a reservation.
// - a reservation or a write that fails spoils the change: the library is told that its writes
//   succeed (its own error paths can leave objects half closed), nothing more of the change
//   reaches the disk, and its write-out fails, after which HDF5File drops it. Closing never
//   fails, as HDF5 1.10 would free the file and still close it once more at exit: what failed is
//   kept in the open's FailureRecord.
// - an open that fails changes no byte: the file is locked before anything is written or cut
//   (the library locks it only after the driver opened it), a file that another process holds
//   or that is not HDF5 is refused, and a file is cut back at its close only when this open read
//   its superblock's signature or made it, and below its size at the open only when this open
//   held its exclusive lock.
// - a new file is made without a name (O_TMPFILE) and gets it when nameNewFile() is called after
//   its first write-out, or when it is closed, so that a file of that name is always a whole HDF5
//   file; a new file dropped before leaves none. Where the filesystem cannot make a file without
//   a name (NFS), it is made under a unique hidden name beside it (".out.hdf5.k3Xq9Z") and renamed
//   then, never in place of a file that took the name meanwhile; a new file dropped before is
//   removed, and one stopped by SIGKILL before leaves only its hidden name.
// - a failed change can be dropped whole (discardUnwritten): nothing of it reaches the disk.
//
// The order is that of the HDF5 1.10 format as HDF5File writes it (version 0 superblock, symbol
// tables of groups, version 1 object headers). It orders writes as the operating system sees them:
// it survives SIGKILL, not a power cut, which reorders what the page cache writes back.
#ifndef HDF5_DURABILITY_H
#define HDF5_DURABILITY_H

#include <H5Ipublic.h>

#include <cstdint>
#include <memory>
#include <string>

namespace HDF5Durability {

// On by default. Off, files are written by HDF5's default driver and changes are not written out
// (nor signals held): a switch for timing what durability costs, not for production runs.
void setEnabled(bool enabled);
bool isEnabled();

// The release of the HDF5 library in use ("1.14.0") when it is not the one whose writes the
// order was verified on, stopped at every write; empty when it is. Another release may write its
// records in another sequence: files are still written in the order, but a stop by SIGKILL may
// then leave one that does not read.
std::string unverifiedRelease();

// The first failure of a file since it was last taken, as the driver saw it: a write or a
// reservation that failed, or the open itself refused.
struct WriteFailure {
    bool happened = false;
    bool reserving = false;   // posix_fallocate refused to reserve space
    std::uint64_t bytes = 0;  // bytes that were to be reserved or written
    int error = 0;            // errno
    // What the file holds that this driver cannot keep whole at every write, when that refused
    // the open or the change: "a version 2 superblock".
    std::string format;
    bool opening = false;        // the open refused the file; error is open(2)'s errno, if any
    bool heldElsewhere = false;  // another process has the file open (its lock is taken)
    bool notHDF5 = false;        // the file holds no HDF5 signature
};

// What the driver met on one open of a file, until its close and after: HDF5File makes one per
// open and hands it to the driver in the file access list (accessListReportingTo), the driver
// keeps a share of it while the file is open, so that no failure of one file is taken for
// another's. A file the library holds open more than once reports to the record of its first
// open (recordOf).
struct FailureRecord {
    WriteFailure first;  // the first failure not yet taken
    WriteFailure take();
};

// A file access list for HDF5's file constructors: the ordered driver, or the library's default
// driver while durability is switched off; to write, with the library's format bounds pinned to
// the format the order keeps whole. Owned here; never to be closed by the caller. Its files
// report to a record of their own, which only recordOf() reaches.
hid_t fileAccessList(bool toWrite = true);

// fileAccessList(toWrite) whose files report to `record`: a new list, which the caller closes
// (H5Pclose), or H5P_DEFAULT while durability is switched off.
hid_t accessListReportingTo(const std::shared_ptr<FailureRecord>& record, bool toWrite = true);

// The record that the open file reports to; null for a file of another driver.
std::shared_ptr<FailureRecord> recordOf(hid_t file);

// Gives a new file its name (a no-op for any other). The library writes a part of a new file
// while it creates it: call after the first write-out. False, with the failure recorded, if the
// name cannot be given (a file of that name appeared meanwhile, say).
bool nameNewFile(hid_t file);

// From now on nothing more of the open file reaches the disk, and when it is closed it is cut
// back to its last write-out: the library may then close it without keeping anything of what it
// changed since. Returns false for a file of another driver, which cannot drop anything.
bool discardUnwritten(hid_t file);

// "No space left on device", "another process has it open", "it is not an HDF5 file", or "it
// holds a version 2 object header, which cannot be kept whole at every write".
std::string describe(const WriteFailure& failure);

}  // namespace HDF5Durability

#endif
