// How HDF5File names a new file (suite HDF5FileNewFileNaming): with O_TMPFILE and without it,
// under a hidden temporary name, by a link or a rename, never over a file that took the name
// meanwhile; in the working directory on any filesystem, for a user without privileges and with
// the umask's mode, and with a stop that comes during the open. The writer is stopPointWriter
// images in a child process with the write fault shim preloaded.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "HDF5FileWalk.h"
#include "StopPointWriterFixture.h"
#include "TestScratch.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hdf5_file_new_file_naming_test {

using namespace stop_point_writer_fixture;

class HDF5FileNewFileNaming : public StopPointWriterFixture {};

// ---- A filesystem that cannot make a file without a name ---------------------------------------

// The hidden names ".<base>.XXXXXX" beside `path` that a new file has until it is whole.
std::vector<std::string> temporariesOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string prefix = "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    while (dirent* entry = listing ? readdir(listing) : nullptr) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0) {
            names.push_back(directory + "/" + name);
        }
    }
    if (listing) {
        closedir(listing);
    }
    return names;
}

void removeTemporariesOf(const std::string& path) {
    for (const std::string& name : temporariesOf(path)) {
        std::remove(name.c_str());
    }
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Where O_TMPFILE is refused, as on NFS: a stop before the new file is whole leaves nothing under
// its name (only its hidden temporary name), so that the next run with that name makes it anew;
// a normal run leaves no temporary name. In the working directory (a bare name), in a directory
// named with the file, and on another filesystem (tmpfs), where the temporary name must be.
TEST_F(HDF5FileNewFileNaming, WithoutTmpfileNothingHasTheNewFilesNameUntilItIsWhole) {
    const std::string base = testScratchName("hdf5FileDurability_");
    const std::string directory = base + "_directory";
    ASSERT_EQ(0, mkdir(directory.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno);
    struct stat shm;
    const bool withShm =
        stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0;
    std::vector<std::string> paths = {base + "_bare.hdf5", directory + "/new.hdf5"};
    if (withShm) {
        // Named after this process too: /dev/shm is shared by every copy of the tree.
        paths.push_back("/dev/shm/" + base + "_" + std::to_string(getpid()) + ".hdf5");
    }
    const std::vector<std::string> withoutTmpfile = {
        std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
        "ASAN_OPTIONS=verify_asan_link_order=0", "KORVAN_TMPFILE=unsupported"};
    auto run = [&](const std::string& path, std::vector<std::string> settings,
                   rlim_t fileSizeLimit = RLIM_INFINITY) {
        settings.insert(settings.end(), withoutTmpfile.begin(), withoutTmpfile.end());
        return runProgram({KORVAN_STOP_POINT_WRITER, "images", path}, settings, fileSizeLimit);
    };
    const mode_t mask = currentUmask();
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::remove(path.c_str());
        removeTemporariesOf(path);
        int stopsBeforeWhole = 0;
        for (int n = 1; n <= 20; ++n) {
            SCOPED_TRACE("stopped at write " + std::to_string(n));
            const ChildOutcome stopped = run(path, {"KORVAN_STOP_AT_WRITE=" + std::to_string(n)});
            EXPECT_TRUE(WIFSIGNALED(stopped.status) && WTERMSIG(stopped.status) == SIGKILL)
                << describeStatus(stopped.status);
            struct stat status;
            if (stat(path.c_str(), &status) == 0) {
                // Named at its first write-out: whole from then on (the stops beyond are those
                // of the test above).
                EXPECT_EQ("", unreadableParts(path)) << status.st_size << " bytes under the name";
                std::remove(path.c_str());
                break;
            }
            EXPECT_TRUE(reportedImages(stopped.report).empty()) << stopped.report;
            ++stopsBeforeWhole;
            EXPECT_LE(temporariesOf(path).size(), 1u);
            // The next run with that name makes the file whole, and leaves the hidden name of
            // the stopped run, but none of its own.
            const std::size_t leftBefore = temporariesOf(path).size();
            const ChildOutcome next = run(path, {});
            ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0)
                << describeStatus(next.status) << "\n"
                << next.report;
            EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(next.report).size())
                << next.report;
            EXPECT_EQ("", unreadableParts(path));
            expectImagesInFile(path, reportedImages(next.report));
            EXPECT_EQ(leftBefore, temporariesOf(path).size());
            ASSERT_EQ(0, stat(path.c_str(), &status));
            EXPECT_EQ(0666 & ~mask, status.st_mode & 0777);
            std::remove(path.c_str());
            removeTemporariesOf(path);
        }
        EXPECT_GT(stopsBeforeWhole, 0);
        EXPECT_LT(stopsBeforeWhole, 20);

        // A new file that the disk has no room for is dropped: nothing is left, hidden or not.
        const ChildOutcome refused = run(path, {}, 1024);
        EXPECT_EQ(0u, refused.report.rfind("refused open: ", 0)) << refused.report;
        struct stat status;
        EXPECT_NE(0, stat(path.c_str(), &status));
        EXPECT_TRUE(temporariesOf(path).empty());
        std::remove(path.c_str());
        removeTemporariesOf(path);
    }
    rmdir(directory.c_str());
}

// A file that takes the output's name while the new file is being made (another run, a user) is
// never replaced: the new file is refused and leaves nothing, the other file stays as it was.
// The writer is stopped (SIGSTOP) at its first write, the other file made, the writer let go.
TEST_F(HDF5FileNewFileNaming, ANewFileNeverReplacesAFileThatTookItsNameMeanwhile) {
    for (const bool withoutTmpfile : {false, true}) {
        SCOPED_TRACE(withoutTmpfile ? "without O_TMPFILE" : "with O_TMPFILE");
        std::remove(fileName.c_str());
        removeTemporariesOf(fileName);
        ProgramRun run{{KORVAN_STOP_POINT_WRITER, "images", fileName},
                       {std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
                        "ASAN_OPTIONS=verify_asan_link_order=0", "KORVAN_STOP_AT_WRITE=1",
                        "KORVAN_STOP_SIGNAL=" + std::to_string(SIGSTOP)}};
        if (withoutTmpfile) {
            run.settings.push_back("KORVAN_TMPFILE=unsupported");
        }
        std::FILE* output = std::tmpfile();
        ASSERT_NE(nullptr, output);
        const pid_t writer = startProgram(run, fileno(output));
        ASSERT_GT(writer, 0);
        int status = 0;
        ASSERT_EQ(writer, waitpid(writer, &status, WUNTRACED));
        ASSERT_TRUE(WIFSTOPPED(status)) << describeStatus(status);
        struct stat before;
        EXPECT_NE(0, stat(fileName.c_str(), &before)) << "the name is taken before it is whole";
        const std::string otherContent = "another run's output\n";
        {
            std::ofstream other(fileName, std::ios::binary);
            other << otherContent;
        }
        kill(writer, SIGCONT);
        ASSERT_EQ(writer, waitpid(writer, &status, 0));
        std::rewind(output);
        std::string report;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) {
            report.append(buffer, n);
        }
        std::fclose(output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describeStatus(status);
        EXPECT_EQ(0u, report.rfind("refused open: ", 0)) << report;
        EXPECT_NE(std::string::npos, report.find(std::strerror(EEXIST))) << report;
        std::ifstream other(fileName, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(other)),
                                  std::istreambuf_iterator<char>());
        EXPECT_EQ(otherContent, content);
        EXPECT_TRUE(temporariesOf(fileName).empty());
    }
}

// A user without privileges makes new files: with O_TMPFILE (linked through /proc, which needs
// no capability) and without, with the mode open() gives under the caller's umask. Needs root,
// to drop it in a child.
TEST_F(HDF5FileNewFileNaming, AUserWithoutPrivilegesMakesNewFilesWithTheUmasksMode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "drops root's privileges in a child: every other test runs without them";
    }
    constexpr uid_t kNobody = 65534;
    char directoryTemplate[] = "/tmp/hdf5FileDurability_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directoryTemplate));
    const std::string directory = directoryTemplate;
    ASSERT_EQ(0, chmod(directory.c_str(), 0777));
    for (const bool withoutTmpfile : {false, true}) {
        SCOPED_TRACE(withoutTmpfile ? "without O_TMPFILE" : "with O_TMPFILE");
        const std::string path = directory + "/new.hdf5";
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                report += "cannot drop privileges\n";
                return;
            }
            if (access(KORVAN_STOP_POINT_WRITER, X_OK) != 0) {
                report += "cannot run the writer\n";
                return;
            }
            umask(027);
            std::vector<std::string> settings = {
                std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
            if (withoutTmpfile) {
                settings.push_back("KORVAN_TMPFILE=unsupported");
            }
            const ChildOutcome writer =
                runProgram({KORVAN_STOP_POINT_WRITER, "images", path}, settings);
            report += describeStatus(writer.status) + "\n" + writer.report;
        });
        if (outcome.report.rfind("cannot run the writer", 0) == 0) {
            GTEST_SKIP() << "the writer cannot be run without privileges from here";
        }
        const std::vector<std::string> lines = linesOf(outcome.report);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("exited with 0", lines.front()) << outcome.report;
        EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(outcome.report).size())
            << outcome.report;
        struct stat status;
        ASSERT_EQ(0, stat(path.c_str(), &status));
        EXPECT_EQ(kNobody, status.st_uid);
        EXPECT_EQ(static_cast<mode_t>(0640), status.st_mode & 0777);
        EXPECT_EQ("", unreadableParts(path));
        EXPECT_TRUE(temporariesOf(path).empty());
        std::remove(path.c_str());
        removeTemporariesOf(path);
    }
    rmdir(directory.c_str());
}
// ---- New files under every way of naming them --------------------------------------------------

// Runs stopPointWriter images on `path` with the shim and the settings, from `directory`, as
// root or as nobody; "<status>\n<its report>".
std::string imagesRunIn(const std::string& directory, const std::string& path, bool asNobody,
                        std::vector<std::string> settings) {
    constexpr uid_t kNobody = 65534;
    settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
    settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return runInChild([&](ChildReport& report) {
               if (chdir(directory.c_str()) != 0) {
                   report += "cannot enter " + directory + "\n";
                   return;
               }
               if (asNobody &&
                   (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                   report += "cannot drop privileges\n";
                   return;
               }
               const ChildOutcome writer =
                   runProgram({KORVAN_STOP_POINT_WRITER, "images", path}, settings);
               report += describeStatus(writer.status) + "\n" + writer.report;
           })
        .report;
}

// A new file given by its bare name is made in the working directory, with O_TMPFILE and
// without: from a directory on another filesystem than the root (a tmpfs), and for a user
// without root's rights, who cannot write to the root directory.
TEST_F(HDF5FileNewFileNaming, ABareNameIsMadeInTheWorkingDirectoryOnAnyFilesystemForAnyUser) {
    struct stat shm;
    std::vector<std::string> places = {"/tmp"};
    if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0) {
        places.push_back("/dev/shm");
    }
    std::vector<bool> users = {false};
    if (geteuid() == 0) {
        users.push_back(true);
    }
    for (const std::string& place : places) {
        std::string directoryTemplate = place + "/hdf5FileDurability_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&directoryTemplate[0]));
        const std::string directory = directoryTemplate;
        ASSERT_EQ(0, chmod(directory.c_str(), 0777));
        const std::string path = directory + "/new.hdf5";
        for (const bool asNobody : users) {
            for (const bool withoutTmpfile : {false, true}) {
                SCOPED_TRACE(place + (asNobody ? ", as nobody" : "") +
                             (withoutTmpfile ? ", without O_TMPFILE" : ""));
                std::vector<std::string> settings;
                if (withoutTmpfile) {
                    settings.push_back("KORVAN_TMPFILE=unsupported");
                }
                const std::string report = imagesRunIn(directory, "new.hdf5", asNobody, settings);
                const std::vector<std::string> lines = linesOf(report);
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ("exited with 0", lines.front()) << report;
                EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(report).size())
                    << report;
                struct stat status;
                ASSERT_EQ(0, stat(path.c_str(), &status));
                EXPECT_EQ(asNobody ? 65534u : 0u, status.st_uid);
                EXPECT_EQ("", unreadableParts(path));
                expectImagesInFile(path, reportedImages(report));
                EXPECT_TRUE(temporariesOf(path).empty());
                std::remove(path.c_str());
                removeTemporariesOf(path);
            }
        }
        EXPECT_EQ(0, rmdir(directory.c_str())) << "left in " << directory;
    }
}

// stopPointWriter images on `path`, stopped (SIGSTOP) at its first write, then `meanwhile`, then
// let go: "<status>\n<its report>".
std::string imagesRunStoppedAtTheFirstWrite(const std::string& path,
                                            std::vector<std::string> settings,
                                            const std::function<void()>& meanwhile) {
    settings.push_back(std::string("LD_PRELOAD=") + KORVAN_WRITE_FAULT_SHIM);
    settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    settings.push_back("KORVAN_STOP_AT_WRITE=1");
    settings.push_back("KORVAN_STOP_SIGNAL=" + std::to_string(SIGSTOP));
    std::FILE* output = std::tmpfile();
    if (!output) {
        return "no output file";
    }
    const pid_t writer =
        startProgram({{KORVAN_STOP_POINT_WRITER, "images", path}, settings}, fileno(output));
    int status = 0;
    if (writer <= 0 || waitpid(writer, &status, WUNTRACED) != writer || !WIFSTOPPED(status)) {
        std::fclose(output);
        return "not stopped: " + describeStatus(status);
    }
    meanwhile();
    kill(writer, SIGCONT);
    waitpid(writer, &status, 0);
    std::rewind(output);
    std::string report = describeStatus(status) + "\n";
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) {
        report.append(buffer, n);
    }
    std::fclose(output);
    return report;
}

// Each way a new file can get its name (a link of the unnamed file; a rename of its hidden
// temporary name that keeps any file of that name; a second link; a rename once the name is
// found free) gives the whole file its name, leaves no hidden name, and never takes a file that
// another run made meanwhile: not one that took the output's name, nor one that took (was renamed
// onto) the hidden temporary name, which is neither renamed nor removed.
TEST_F(HDF5FileNewFileNaming, EveryWayOfNamingANewFileLeavesOtherFilesTheirNames) {
    const struct {
        const char* name;
        std::vector<std::string> settings;
        bool temporary;  // made under a hidden name first
    } ways[] = {
        {"O_TMPFILE", {}, false},
        {"O_TMPFILE answered with EISDIR", {"KORVAN_TMPFILE=eisdir"}, true},
        {"O_TMPFILE answered with EINVAL", {"KORVAN_TMPFILE=einval"}, true},
        {"without O_TMPFILE", {"KORVAN_TMPFILE=unsupported"}, true},
        {"without RENAME_NOREPLACE",
         {"KORVAN_TMPFILE=unsupported", "KORVAN_RENAMEAT2=einval"},
         true},
        {"without RENAME_NOREPLACE and hard links",
         {"KORVAN_TMPFILE=unsupported", "KORVAN_RENAMEAT2=einval", "KORVAN_LINK=eperm"},
         true},
    };
    const std::string otherContent = "another run's output\n";
    const std::string otherFile = fileName + ".other";
    const auto writeOther = [&](const std::string& path) {
        std::ofstream(path, std::ios::binary) << otherContent;
    };
    const mode_t mask = currentUmask();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        {
            SCOPED_TRACE("a run alone");
            std::remove(fileName.c_str());
            const ChildOutcome outcome = runWriter(way.settings);
            EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
                << describeStatus(outcome.status) << "\n"
                << outcome.report;
            EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(outcome.report).size())
                << outcome.report;
            EXPECT_EQ("", unreadableParts(fileName));
            struct stat status;
            ASSERT_EQ(0, stat(fileName.c_str(), &status));
            EXPECT_EQ(0666 & ~mask, status.st_mode & 0777);
            EXPECT_TRUE(temporariesOf(fileName).empty());
        }
        {
            SCOPED_TRACE("another file takes the name");
            std::remove(fileName.c_str());
            removeTemporariesOf(fileName);
            const std::string report = imagesRunStoppedAtTheFirstWrite(
                fileName, way.settings, [&] { writeOther(fileName); });
            const std::vector<std::string> lines = linesOf(report);
            ASSERT_EQ(2u, lines.size()) << report;
            EXPECT_EQ("exited with 1", lines[0]);
            EXPECT_EQ(0u, lines[1].rfind("refused open: ", 0)) << lines[1];
            EXPECT_NE(std::string::npos, lines[1].find(std::strerror(EEXIST))) << lines[1];
            EXPECT_EQ(otherContent, contentOf(fileName));
            EXPECT_TRUE(temporariesOf(fileName).empty());
        }
        if (way.temporary) {
            SCOPED_TRACE("another file is renamed onto the hidden name");
            std::remove(fileName.c_str());
            removeTemporariesOf(fileName);
            std::string hidden;
            const std::string report = imagesRunStoppedAtTheFirstWrite(fileName, way.settings, [&] {
                const std::vector<std::string> temporaries = temporariesOf(fileName);
                if (temporaries.size() == 1) {
                    hidden = temporaries.front();
                    writeOther(otherFile);
                    std::rename(otherFile.c_str(), hidden.c_str());
                }
            });
            ASSERT_FALSE(hidden.empty()) << "no hidden name while the file is made";
            const std::vector<std::string> lines = linesOf(report);
            ASSERT_EQ(2u, lines.size()) << report;
            EXPECT_EQ("exited with 1", lines[0]);
            EXPECT_EQ(0u, lines[1].rfind("refused open: ", 0)) << lines[1];
            struct stat status;
            EXPECT_NE(0, stat(fileName.c_str(), &status)) << "the name was taken";
            EXPECT_EQ(otherContent, contentOf(hidden));
            std::remove(hidden.c_str());
        }
        std::remove(fileName.c_str());
        removeTemporariesOf(fileName);
    }
}

// A file opened to read is read by a user who may not write it: it is never opened to write.
// Needs root, to drop it in a child.
TEST_F(HDF5FileNewFileNaming, AFileOpenedToReadIsReadWithoutTheRightToWriteIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "drops root's privileges in a child: every other test runs without them";
    }
    constexpr uid_t kNobody = 65534;
    {
        HDF5File file(fileName, false);
        file.createGroup("/G");
        double values[3] = {1.5, 2.5, 3.5};
        file.writeArray("/G", "d", values, 3);
    }
    ASSERT_EQ(0, chmod(fileName.c_str(), 0444));
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            report += "cannot drop privileges\n";
            return;
        }
        try {
            HDF5File file(fileName, true);
            std::vector<double> values;
            file.readArray("/G", "d", values);
            for (const double value : values) {
                report += std::to_string(value) + "\n";
            }
            file.close();
            report += "closed\n";
        } catch (const H5FileException& exception) {
            report += std::string("refused: ") + exception.what() + "\n";
        } catch (const H5::Exception&) {
            report += "refused by the library\n";
        }
    });
    const std::vector<std::string> expected = {"1.500000", "2.500000", "3.500000", "closed"};
    EXPECT_EQ(expected, linesOf(outcome.report));
}

// A stop (SIGTERM) that comes while a new file is opened waits for the open: the file is named
// and whole when the process ends, made without a name or under a hidden one.
TEST_F(HDF5FileNewFileNaming, AStopDuringTheOpenOfANewFileComesOnceTheFileIsNamed) {
    for (const bool withoutTmpfile : {false, true}) {
        SCOPED_TRACE(withoutTmpfile ? "without O_TMPFILE" : "with O_TMPFILE");
        std::vector<std::string> base = {"KORVAN_STOP_MARK=1"};
        if (withoutTmpfile) {
            base.push_back("KORVAN_TMPFILE=unsupported");
        }
        int duringOpen = 0;
        for (int n = 1; n <= 12; ++n) {
            SCOPED_TRACE("stopped at write " + std::to_string(n));
            std::vector<std::string> settings = base;
            settings.push_back("KORVAN_STOP_AT_WRITE=" + std::to_string(n));
            settings.push_back("KORVAN_STOP_SIGNAL=" + std::to_string(SIGTERM));
            removeTemporariesOf(fileName);
            const ChildOutcome outcome = runWriter(settings);
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGTERM)
                << describeStatus(outcome.status) << "\n"
                << outcome.report;
            if (outcome.report.find("opened") != std::string::npos) {
                continue;  // the stops of the test above
            }
            ++duringOpen;
            EXPECT_TRUE(fileExists()) << outcome.report;
            EXPECT_EQ("", unreadableParts(fileName));
            EXPECT_TRUE(temporariesOf(fileName).empty());
        }
        EXPECT_GT(duringOpen, 2);
        removeTemporariesOf(fileName);
    }
}

}  // namespace hdf5_file_new_file_naming_test
