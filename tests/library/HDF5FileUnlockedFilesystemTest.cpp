// A filesystem without locks (flock answers ENOSYS, as some FUSE and NFS mounts do) is written
// unlocked: the writer opens its file, writes every image and leaves a whole file, where taking
// the missing lock for another process's would refuse every output on such a mount. The writer
// is stopPointWriter, with the write fault shim preloaded to refuse the locks.
#include "ChildProcess.h"
#include "HDF5FileWalk.h"
#include "TestScratch.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace hdf5_file_unlocked_filesystem_test {

TEST(HDF5FileUnlockedFilesystem, AFilesystemWithoutLocksIsWrittenUnlocked) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string fileName = testScratchName("hdf5FileUnlockedFilesystem_") + ".hdf5";
    std::remove(fileName.c_str());
    // Made new, then opened again to add images to the file as it is.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"4"}, std::vector<std::string>{"4", "4"}}) {
        std::vector<std::string> command = {KORVAN_STOP_POINT_WRITER, "images", fileName};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const ChildOutcome outcome =
            runProgram(command, {std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
                                 "ASAN_OPTIONS=verify_asan_link_order=0", "KORVAN_FLOCK=enosys"});
        SCOPED_TRACE(outcome.report);
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status);
        EXPECT_EQ(std::string::npos, outcome.report.find("refused"));
    }
    EXPECT_EQ("", unreadableParts(fileName));
    const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    for (int k = 0; k < 8; ++k) {
        const std::string name = "/Images/image0" + std::to_string(k);
        EXPECT_GT(H5Lexists(file, name.c_str(), H5P_DEFAULT), 0) << name;
    }
    H5Fclose(file);
    std::remove(fileName.c_str());
}

}  // namespace hdf5_file_unlocked_filesystem_test
