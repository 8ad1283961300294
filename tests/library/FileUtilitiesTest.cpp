// File utilities on scratch files: relative paths, a file that cannot be read counted as absent,
// and removal, silent where it succeeds and a warning where it fails.
#include "FileUtilities.h"
#include "LogCapture.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace file_utilities_test {

class FileUtilitiesBehaviour : public testing::Test {
protected:
    void TearDown() override {
        chmod(fileName.c_str(), 0644);
        std::remove(fileName.c_str());
    }

    void createFile() { std::ofstream(fileName) << "content\n"; }

    const std::string fileName = testScratchName("fileUtilitiesBehaviour_") + ".txt";
};

TEST_F(FileUtilitiesBehaviour, IsRelative) {
    EXPECT_TRUE(FileUtilities::isRelative(""));
    EXPECT_TRUE(FileUtilities::isRelative("../testData/input_ConfigurationParametersTest.yaml"));
    EXPECT_TRUE(FileUtilities::isRelative("file.txt"));
    EXPECT_FALSE(FileUtilities::isRelative("/"));
    EXPECT_FALSE(FileUtilities::isRelative("/tmp/file.txt"));
}

TEST_F(FileUtilitiesBehaviour, RemoveDeletesAnExistingFileSilently) {
    createFile();
    ASSERT_TRUE(FileUtilities::fileExists(fileName));
    clearCapturedLog();
    FileUtilities::remove(fileName);
    EXPECT_FALSE(FileUtilities::fileExists(fileName));
    EXPECT_EQ("", capturedLog().str());

    // A missing file is a silent no-op.
    FileUtilities::remove(fileName);
    EXPECT_EQ("", capturedLog().str());
}

TEST_F(FileUtilitiesBehaviour, UnreadableFileCountsAsAbsentAndIsLeftAlone) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root can read any file";
    }
    createFile();
    ASSERT_EQ(0, chmod(fileName.c_str(), 0));
    EXPECT_FALSE(FileUtilities::fileExists(fileName));
    clearCapturedLog();
    FileUtilities::remove(fileName);
    EXPECT_EQ("", capturedLog().str());
    struct stat status;
    EXPECT_EQ(0, stat(fileName.c_str(), &status));
}

TEST_F(FileUtilitiesBehaviour, FailedRemovalIsAWarning) {
    // A directory opens as a read stream, and a non-empty one cannot be removed, even by root.
    const std::string directory = fileName + ".d";
    const std::string inside = directory + "/file.txt";
    ASSERT_EQ(0, mkdir(directory.c_str(), 0755));
    std::ofstream(inside) << "content\n";

    clearCapturedLog();
    FileUtilities::remove(directory);
    EXPECT_EQ(1, countWarnings("Couldn't remove the file: " + directory));
    EXPECT_TRUE(FileUtilities::fileExists(inside));

    std::remove(inside.c_str());
    rmdir(directory.c_str());
}

}  // namespace file_utilities_test
