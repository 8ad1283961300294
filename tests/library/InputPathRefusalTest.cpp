// Paths given for the configuration file and for the PSF library that name something other than
// a readable regular file: each reader names the path and why it cannot be read (the errno's
// text, "it is a directory", "it is ..., not a regular file"), and only a path where nothing is
// keeps the message of a file that does not exist.
#include "ChildProcess.h"
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "PointSpreadFunction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace input_path_refusal_test {

constexpr uid_t kNobody = 65534;

// "<exception class>: <message>" of what read() raised, or "(nothing thrown)".
std::string outcomeOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const IllegalArgumentException& exception) {
        return std::string("IllegalArgumentException: ") + exception.what();
    } catch (const FileException& exception) {
        return std::string("FileException: ") + exception.what();
    } catch (const std::exception& exception) {
        return std::string("another exception: ") + exception.what();
    } catch (...) {
        return "an exception of another family";
    }
    return "(nothing thrown)";
}

void readConfiguration(const std::string& path) { ConfigurationParameters configuration(path); }

// A PSF on the library `path`, writing into a new output file `output`.
void readPsfLibrary(const std::string& path, const std::string& output) {
    ConfigurationParameters configuration;
    configuration.setParameter("PSF/Model", "FromFile");
    configuration.setParameter("PSF/FromFile/Filename", path);
    configuration.setParameter("PSF/FromFile/NumberOfPixels", "8");
    configuration.setParameter("PSF/FromFile/DistanceToOA", "-1");
    configuration.setParameter("PSF/FromFile/RotationAngle", "-1");
    HDF5File outputFile(output, false);
    PointSpreadFunction psf(configuration, outputFile);
}

std::string configurationRefusal(const std::string& path, const std::string& why) {
    return "IllegalArgumentException: ConfigurationParameters: File (" + path +
           ") passed as an argument to ConfigurationParameters " + why;
}

std::string psfLibraryRefusal(const std::string& path, const std::string& why) {
    return "FileException: PointSpreadFunction: trying to load the PSF HDF5 file (" + path +
           "), but " + why;
}

// Scratch paths in a directory of their own under /tmp, which every user may enter (so that an
// unprivileged child meets only the permissions of the file itself).
class InputPathRefusal : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/inputPathRefusal_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        ASSERT_EQ(0, chmod(directory.c_str(), 0755));
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    // Both readers on the path, in a child (an open that blocks ends with the child's alarm),
    // as nobody if `unprivileged`; "<configuration outcome>\n<PSF library outcome>\n".
    std::string outcomesFor(const std::string& path, bool unprivileged) {
        const std::string output = directory + "/output" + std::to_string(++outputs) + ".hdf5";
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            if (unprivileged &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                report += "cannot drop privileges\n";
                return;
            }
            report += outcomeOf([&] { readConfiguration(path); }) + "\n";
            report += outcomeOf([&] { readPsfLibrary(path, output); }) + "\n";
        });
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status);
        return outcome.report;
    }

    std::string directory;
    int outputs = 0;
};

TEST_F(InputPathRefusal, EachReaderNamesThePathAndWhyItCannotBeRead) {
    const std::string fifo = directory + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    const std::string subdirectory = directory + "/directory.yaml";
    ASSERT_EQ(0, mkdir(subdirectory.c_str(), 0755));
    const std::string loop = directory + "/loop";
    ASSERT_EQ(0, symlink((directory + "/loopBack").c_str(), loop.c_str()));
    ASSERT_EQ(0, symlink(loop.c_str(), (directory + "/loopBack").c_str()));
    const std::string plainFile = directory + "/plain.yaml";
    std::ofstream(plainFile) << "Key: 1\n";
    const std::string belowAFile = plainFile + "/inside.yaml";
    const std::string dangling = directory + "/dangling";
    ASSERT_EQ(0, symlink((directory + "/nothing").c_str(), dangling.c_str()));
    const std::string missing = directory + "/missing.yaml";

    struct Case {
        std::string label;
        std::string path;
        std::string why;  // empty: the message of a file that does not exist
    };
    const Case cases[] = {
        {"/dev/null", "/dev/null", "it is a character device, not a regular file"},
        {"/dev/zero", "/dev/zero", "it is a character device, not a regular file"},
        {"a FIFO", fifo, "it is a FIFO, not a regular file"},
        {"a directory", subdirectory, "it is a directory"},
        {"a loop of symbolic links", loop, "Too many levels of symbolic links"},
        {"a path below a file", belowAFile, "Not a directory"},
        {"a link to nothing", dangling, ""},
        {"nothing at all", missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.path.rfind("/dev/", 0) == 0 && !std::filesystem::is_character_file(c.path)) {
            continue;
        }
        const std::string expected =
            c.why.empty()
                ? configurationRefusal(c.path, "does not exist.") + "\n" +
                      psfLibraryRefusal(c.path, "file doesn't exist.") + "\n"
                : configurationRefusal(c.path, "cannot be read: " + c.why + ".") + "\n" +
                      psfLibraryRefusal(c.path, "it cannot be read: " + c.why + ".") + "\n";
        EXPECT_EQ(expected, outcomesFor(c.path, false));
    }
}

TEST_F(InputPathRefusal, AFileTheUserMayNotReadIsNamedWithThePermission) {
    const std::string file = directory + "/private.yaml";
    std::ofstream(file) << "Key: 1\n";
    ASSERT_EQ(0, chmod(file.c_str(), geteuid() == 0 ? 0600 : 0));
    // Root reads any file: the readers run as nobody then, who writes the PSF's output here.
    ASSERT_EQ(0, chmod(directory.c_str(), 0777));
    const std::string why = "Permission denied";
    EXPECT_EQ(configurationRefusal(file, "cannot be read: " + why + ".") + "\n" +
                  psfLibraryRefusal(file, "it cannot be read: " + why + ".") + "\n",
              outcomesFor(file, geteuid() == 0));
}

}  // namespace input_path_refusal_test
