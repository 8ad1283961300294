// The star catalogue reader ends the run, like for a missing file, when the catalogue path is not
// a regular file (a directory would read as an empty catalogue, a FIFO would block the open) or
// when reading fails before the end of the file (which would pass for its end).
#include "ConfigurationParameters.h"
#include "Logger.h"
#include "Sky.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace star_catalog_file_test {

constexpr unsigned int kAlarmSeconds = 20;  // ends a child whose open would block forever

class StarCatalogFile : public testing::Test {
protected:
    void SetUp() override {
        path = (std::filesystem::current_path() / testScratchName("starCatalogFile_")).string();
        std::filesystem::remove_all(path);
    }

    void TearDown() override { std::filesystem::remove_all(path); }

    // Builds a sky on the catalogue in a child process that must end with exit status 1 and the
    // message on its ERROR line. The alarm turns a reader that blocks into a failure.
    void expectFatal(const std::string& catalogue, const std::string& message) {
        ConfigurationParameters configuration;
        configuration.setParameter("ObservingParameters/StarCatalogFile", catalogue);
        EXPECT_EXIT(
            {
                alarm(kAlarmSeconds);
                Log.addOutputStream(std::cerr, Logger::ERROR);
                Sky sky(configuration);
            },
            testing::ExitedWithCode(1), message);
    }

    std::string path;  // scratch directory or FIFO of the test
};

TEST_F(StarCatalogFile, DirectoryIsNotACatalogue) {
    ASSERT_TRUE(std::filesystem::create_directory(path));
    expectFatal(path, "Sky: Cannot open star catalog file " + path + ": not a regular file");
}

TEST_F(StarCatalogFile, FifoIsNotACatalogue) {
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    expectFatal(path, "Sky: Cannot open star catalog file " + path + ": not a regular file");
}

TEST_F(StarCatalogFile, ReadErrorBeforeTheEndIsNotTheEnd) {
    // A regular file by its type whose first read fails (EIO: address 0 is not mapped).
    const std::string unreadable = "/proc/self/mem";
    if (!std::filesystem::is_regular_file(unreadable)) {
        GTEST_SKIP() << unreadable << " is not available here";
    }
    expectFatal(unreadable,
                "Sky: Cannot read star catalog file /proc/self/mem: read error after 0 lines");
}

}  // namespace star_catalog_file_test
