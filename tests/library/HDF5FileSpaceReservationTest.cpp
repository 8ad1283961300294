// HDF5File's space on disk (suite HDF5FileSpaceReservation): filesystems that cannot reserve
// space or whose reservations guarantee nothing, a full disk and one with little room, the bytes
// a refused reservation counts, and the space reserved ahead given back. The writer is
// stopPointWriter images in a child process with the write fault shim preloaded, or HDF5File
// itself in a forked child under a file-size limit.
#include "ChildProcess.h"
#include "Exceptions.h"
#include "HDF5File.h"
#include "HDF5FileSupport.h"
#include "HDF5FileWalk.h"
#include "StopPointWriterFixture.h"

#include <H5Cpp.h>
#include <armadillo>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace hdf5_file_space_reservation_test {

using namespace stop_point_writer_fixture;

// Adds nothing of its own; it names the suite, while runWriter, fileName, kImages and the checking
// helpers all come from StopPointWriterFixture.
class HDF5FileSpaceReservation : public StopPointWriterFixture {};

// ---- Filesystems that cannot reserve space -----------------------------------------------------

TEST_F(HDF5FileSpaceReservation, AFilesystemThatReservesNothingIsWrittenWithoutReservations) {
    // Each answer goes to the child as KORVAN_FALLOCATE. Under every one, the writer must exit
    // with status 0 and report all kImages images, as if reservations were simply skipped.
    for (const char* answer : {"eopnotsupp", "einval", "eintr", "nothing"}) {
        SCOPED_TRACE(answer);
        // The first argument of runWriter lists the NAME=value settings the child runs with.
        const ChildOutcome outcome = runWriter({std::string("KORVAN_FALLOCATE=") + answer});
        ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
        // The checks go in three steps: first the count the child reports, then unreadableParts
        // returning an empty string, then each reported image read back from the file.
        EXPECT_EQ(static_cast<std::size_t>(kImages), reportedImages(outcome.report).size())
            << outcome.report;
        EXPECT_EQ("", unreadableParts(fileName));
        expectImagesInFile(fileName, reportedImages(outcome.report));
    }
}

// Same 100 KiB of room as the reserving test below, but with reservations turned off by the shim
// answer.
TEST_F(HDF5FileSpaceReservation, AFullDiskWithoutReservationsKeepsEveryImageWrittenBefore) {
    for (const char* answer : {"eopnotsupp", "nothing"}) {
        SCOPED_TRACE(answer);
        const ChildOutcome outcome =
            runWriter({std::string("KORVAN_FALLOCATE=") + answer}, 100 * 1024);
        ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
        const std::vector<std::string> images = reportedImages(outcome.report);
        // At least four images must fit, and not all of them; the test with reservations asks for
        // at least five.
        EXPECT_GE(images.size(), 4u) << outcome.report;
        EXPECT_LT(images.size(), static_cast<std::size_t>(kImages)) << outcome.report;
        // With nothing reserved, the refusal comes from the write itself, so the report names a
        // failed array write rather than a refused reservation.
        EXPECT_NE(std::string::npos, outcome.report.find(": cannot write array /Images/image"))
            << outcome.report;
        EXPECT_EQ("", unreadableParts(fileName));
        expectImagesInFile(fileName, images);
    }
}

// ---- Little room on disk -----------------------------------------------------------------------

TEST_F(HDF5FileSpaceReservation, ADiskWithLittleRoomTakesAsManyImagesAsFit) {
    // 100 KiB take five images of 16 KiB and their records; each image is refused as a whole.
    const ChildOutcome outcome = runWriter({}, 100 * 1024);
    // The writer still exits with status 0: a refused image is reported and the run goes on to the
    // end.
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describeStatus(outcome.status) << "\n"
        << outcome.report;
    const std::vector<std::string> images = reportedImages(outcome.report);
    EXPECT_GE(images.size(), 5u) << outcome.report;
    EXPECT_LT(images.size(), static_cast<std::size_t>(kImages)) << outcome.report;
    // Here the refusal comes from the reservation, before any of the image's data is written.
    const char refusal[] = ": HDF5File::writeArray(): cannot reserve ";
    EXPECT_NE(std::string::npos, outcome.report.find(refusal)) << outcome.report;
    EXPECT_EQ("", unreadableParts(fileName));
    expectImagesInFile(fileName, images);
}

// Each case pairs a shim answer with the strerror text that must appear in every refusal line.
TEST_F(HDF5FileSpaceReservation, AReservationRefusedForLackOfSpaceRefusesEachChangeThatNeedsIt) {
    // The first reservation (the new file's, with room ahead for a few images) is granted, every
    // later one refused: the images that need one are refused whole, the others kept.
    const struct {
        const char* answer;
        std::string reason;
    } cases[] = {{"enospc", std::strerror(ENOSPC)}, {"edquot", std::strerror(EDQUOT)}};
    // The first reservation is granted and the later ones fail, so the split between written and
    // refused images depends on how far ahead that first reservation reaches.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const ChildOutcome outcome = runWriter({std::string("KORVAN_FALLOCATE=") + c.answer});
        ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
            << describeStatus(outcome.status) << "\n"
            << outcome.report;
        const std::vector<std::string> images = reportedImages(outcome.report);
        EXPECT_GE(images.size(), 1u) << outcome.report;
        std::size_t refused = 0;
        for (const std::string& line : linesOf(outcome.report)) {
            // rfind with a start of 0 is a prefix test: only lines that begin with the refusal of
            // an image are counted.
            if (line.rfind("refused /Images/image", 0) == 0) {
                ++refused;
                EXPECT_NE(std::string::npos, line.find(": HDF5File::writeArray(): cannot reserve "))
                    << line;
                EXPECT_NE(std::string::npos, line.find(c.reason)) << line;
            }
        }
        // Every image is either written or refused, so together they account for all kImages, with
        // none lost and none counted twice.
        EXPECT_EQ(static_cast<std::size_t>(kImages), images.size() + refused) << outcome.report;
        // At least one refusal shows that the shim answer actually took effect after the first
        // reservation.
        EXPECT_GT(refused, 0u) << outcome.report;
        EXPECT_EQ("", unreadableParts(fileName));
        expectImagesInFile(fileName, images);
    }
}

TEST_F(HDF5FileSpaceReservation, ANewFileNeedsOnlyItsOwnRecordsAndARefusedOneLeavesNoFile) {
    // One room size with the outcome expected for the open: 4096 bytes hold the new file's own
    // records, while 1024 bytes do not.
    struct Room {
        rlim_t bytes;
        bool opens;
        bool withoutTmpfile;  // the new file is made with its name
    };
    // Both sizes run twice, once with O_TMPFILE and once with KORVAN_TMPFILE=unsupported, so both
    // ways of making the file are covered.
    for (const Room room : {Room{4096, true, false}, Room{1024, false, false},
                            Room{4096, true, true}, Room{1024, false, true}}) {
        SCOPED_TRACE(std::to_string(room.bytes) +
                     (room.withoutTmpfile ? ", without O_TMPFILE" : ""));
        std::vector<std::string> settings;
        if (room.withoutTmpfile) {
            settings.push_back("KORVAN_TMPFILE=unsupported");
        }
        const ChildOutcome outcome = runWriter(settings, room.bytes);
        const std::vector<std::string> lines = linesOf(outcome.report);
        // The first line of the report is the open's outcome; an empty report means the child
        // ended before the open reported anything.
        ASSERT_FALSE(lines.empty()) << describeStatus(outcome.status);
        if (room.opens) {
            EXPECT_EQ("opened", lines.front());
            EXPECT_EQ("", unreadableParts(fileName));
        } else {
            // A refused open must leave no file behind, whichever way the file was being made.
            EXPECT_EQ(0u, lines.front().rfind("refused open: ", 0)) << lines.front();
            EXPECT_FALSE(fileExists());
        }
    }
}
// One kind of write, repeated with a new name until the disk is full.
struct FullDiskCase {
    // Shown in SCOPED_TRACE to tell the cases apart.
    const char* name;
    // The HDF5File method named in the expected refusal text, after "HDF5File::".
    const char* operation;
    // Makes the k-th write, each under a name that carries k so that no two writes collide.
    std::function<void(HDF5File&, int)> write;
    // Reads the k-th write back through the plain HDF5 API and checks its content; a missing
    // object throws H5::Exception.
    std::function<void(H5::H5File&, int)> expectOnDisk;
};

// 1000 copies of one letter, cycling every 26 numbers: k = 27 gives 1000 'b's.
std::string textNumbered(int k) { return std::string(1000, static_cast<char>('a' + k % 26)); }

// A 30 by 40 matrix with every element k + 0.5; for k = 2, all 1200 elements are 2.5.
arma::Mat<float> matrixNumbered(int k) {
    return arma::Mat<float>(30, 40, arma::fill::value(static_cast<float>(k) + 0.5f));
}

const FullDiskCase kFullDiskCases[] = {
    {"arrays", "writeArray",
     [](HDF5File& file, int k) {
         std::vector<double> values = arrayNumbered(k);
         file.writeArray("/G", "d" + std::to_string(k), values.data(), kArrayLength);
     },
     [](H5::H5File& raw, int k) {
         std::vector<double> values(kArrayLength);
         raw.openDataSet("/G/d" + std::to_string(k))
             .read(values.data(), H5::PredType::NATIVE_DOUBLE);
         EXPECT_EQ(arrayNumbered(k), values);
     }},
    {"matrices", "writeArray",
     [](HDF5File& file, int k) {
         arma::Mat<float> matrix = matrixNumbered(k);
         file.writeArray("/G", "m" + std::to_string(k), matrix);
     },
     [](H5::H5File& raw, int k) {
         // 30 * 40 matches matrixNumbered's shape, so the whole matrix is read as one flat vector.
         std::vector<float> values(30 * 40);
         raw.openDataSet("/G/m" + std::to_string(k))
             .read(values.data(), H5::PredType::NATIVE_FLOAT);
         EXPECT_EQ(std::vector<float>(30 * 40, static_cast<float>(k) + 0.5f), values);
     }},
    {"attributes", "writeAttribute",
     [](HDF5File& file, int k) {
         file.writeAttribute("/G", "s" + std::to_string(k), textNumbered(k));
     },
     [](H5::H5File& raw, int k) {
         H5::Attribute attribute = raw.openGroup("/G").openAttribute("s" + std::to_string(k));
         std::string text;
         // Reads with the attribute's own string type, so the stored text comes back as written.
         attribute.read(attribute.getStrType(), text);
         EXPECT_EQ(textNumbered(k), text);
     }},
    {"groups", "createGroup",
     [](HDF5File& file, int k) { file.createGroup("/G/g" + std::to_string(k)); },
     [](H5::H5File& raw, int k) { raw.openGroup("/G/g" + std::to_string(k)); }},
};

// Each case repeats its write until the file-size limit refuses one, then checks that everything
// written before it can still be read.
TEST_F(HDF5FileSpaceReservation, WritesOnAFullDiskAreRefusedAndEveryEarlierOneStaysReadable) {
    for (const FullDiskCase& c : kFullDiskCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh file, so earlier cases' objects do not count toward the
        // limit.
        std::remove(fileName.c_str());
        // The child is killed as soon as a write fails, with the file open.
        const ChildOutcome outcome = runInChild([&](ChildReport& report) {
            limitFileSize(kFileSizeLimitBytes);
            HDF5File file(fileName, false);
            file.createGroup("/G");
            // kMostWrites bounds the loop; if the limit is never reached, the "no write failed"
            // line fails the prefix check below.
            for (int k = 0; k < kMostWrites; ++k) {
                try {
                    c.write(file, k);
                    report += "written " + std::to_string(k) + "\n";
                } catch (const H5FileException& exception) {
                    report += std::string("H5FileException: ") + exception.what() + "\n";
                    // The child is killed with the file still open and never closed, so the
                    // readable file must come from the earlier writes alone.
                    killNow();
                } catch (const H5::Exception& exception) {
                    report += "HDF5 exception: " + exception.getDetailMsg() + "\n";
                    killNow();
                }
            }
            report += "no write failed\n";
            killNow();
        });

        // Any end other than SIGKILL means the child crashed or threw before killNow; that case is
        // failed and the next one runs.
        if (!WIFSIGNALED(outcome.status) || WTERMSIG(outcome.status) != SIGKILL) {
            ADD_FAILURE() << "the writing child " << describeStatus(outcome.status) << "\n"
                          << outcome.report;
            continue;
        }
        const std::vector<int> written = writtenNumbers(outcome.report);
        const std::vector<std::string> lines = linesOf(outcome.report);
        // Exactly one line besides the "written" lines: the failure that ended the run.
        EXPECT_EQ(written.size() + 1, lines.size()) << outcome.report;
        EXPECT_FALSE(written.empty());
        const std::string& failure = lines.back();
        // The prefix and suffix are fixed, while the byte count and object name between them
        // differ from case to case.
        const std::string prefix =
            std::string("H5FileException: HDF5File::") + c.operation + "(): cannot reserve ";
        const std::string suffix = " in HDF5 file " + fileName + ": File too large";
        EXPECT_EQ(0u, failure.rfind(prefix, 0)) << failure;
        EXPECT_TRUE(failure.size() > suffix.size() &&
                    failure.compare(failure.size() - suffix.size(), suffix.size(), suffix) == 0)
            << failure;

        // Any HDF5 exception while reading back, including a missing object, fails the case
        // without stopping the test.
        try {
            H5::H5File raw(fileName, H5F_ACC_RDONLY);
            for (int k : written) {
                SCOPED_TRACE(k);
                c.expectOnDisk(raw, k);
            }
        } catch (const H5::Exception& exception) {
            ADD_FAILURE() << "HDF5 cannot read " << fileName << ": " << exception.getDetailMsg();
        }
    }
}

TEST_F(HDF5FileSpaceReservation, ARefusedReservationCountsTheBytesMissingPastTheFilesEnd) {
    // One array larger than the file may grow: its data would end at its address plus its
    // length, so that is what is missing past the end of the file before the write. A twin file
    // without the limit, made by the same calls, tells the address.
    constexpr int kElements = 2 * kFileSizeLimitBytes / sizeof(double);
    const std::vector<double> values(kElements, 0.25);
    // Yields 0 when stat fails.
    auto sizeOnDisk = [](const std::string& name) {
        struct stat status {};
        return stat(name.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    };
    const std::string twinName = fileName + ".twin.hdf5";
    std::remove(twinName.c_str());
    {
        HDF5File twin(twinName, false);
        twin.createGroup("/G");
        std::vector<double> data = values;
        twin.writeArray("/G", "d", data.data(), kElements);
    }
    std::uint64_t dataEnd = 0;
    {
        H5::H5File raw(twinName, H5F_ACC_RDONLY);
        // getOffset is where the dataset's data starts in the file; adding its length gives the
        // end. For example, with an offset of 2048 and 131072 bytes of data, dataEnd is 133120.
        dataEnd = raw.openDataSet("/G/d").getOffset() + kElements * sizeof(double);
    }
    std::remove(twinName.c_str());

    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        limitFileSize(kFileSizeLimitBytes);
        HDF5File file(fileName, false);
        file.createGroup("/G");
        // The file's size after createGroup and before the write: the end from which the missing
        // bytes are counted.
        report += std::to_string(sizeOnDisk(fileName)) + "\n";
        std::vector<double> data = values;
        // outcomeOf turns the call into one line: "value written", or the exception's text.
        report += outcomeOf([&] {
            file.writeArray("/G", "d", data.data(), kElements);
            return std::string("written");
        });
        report += "\n";
        killNow();
    });
    const std::vector<std::string> lines = linesOf(outcome.report);
    // Two lines: the size before the write and the write's outcome.
    ASSERT_EQ(2u, lines.size()) << outcome.report;
    const std::uint64_t endOfFile = std::stoull(lines[0]);
    // The data must end past the file's end; otherwise the unsigned difference below would be zero
    // or wrap around.
    ASSERT_GT(dataEnd, endOfFile);
    // With the numbers above and a file 4096 bytes long, the message must say 129024 bytes.
    EXPECT_EQ("H5FileException: HDF5File::writeArray(): cannot reserve " +
                  std::to_string(dataEnd - endOfFile) + " bytes for array /G/d in HDF5 file " +
                  fileName + ": File too large",
              lines[1]);
}

// ---- Space reserved ahead, given back ----------------------------------------------------------

TEST_F(HDF5FileSpaceReservation, SpaceReservedForAChangeThatTheLibraryRefusesIsGivenBack) {
    // Runs in this process, with no limit, so only HDF5's own refusals happen.
    HDF5File file(fileName, false);
    file.createGroup("/G");
    struct stat before;
    ASSERT_EQ(0, stat(fileName.c_str(), &before));
    double value = 1.0;
    arma::Mat<float> matrix(100, 100, arma::fill::ones);
    // Each change is refused by the library (a group that already exists, or a missing parent
    // group) and must leave the file exactly its old size.
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"existing group", [&] { file.createGroup("/G"); }},
        {"array in a missing group", [&] { file.writeArray("/Missing", "d", &value, 1); }},
        {"matrix in a missing group", [&] { file.writeArray("/Missing", "m", matrix); }},
    };
    for (const auto& change : refused) {
        SCOPED_TRACE(change.first);
        // Any H5::Exception will do, since the refusal comes from HDF5 itself; what matters is
        // that the reserved space was given back.
        EXPECT_THROW(change.second(), H5::Exception);
        struct stat after;
        ASSERT_EQ(0, stat(fileName.c_str(), &after));
        EXPECT_EQ(before.st_size, after.st_size);
    }
}

TEST_F(HDF5FileSpaceReservation, AClosedFileGivesBackTheSpaceReservedAhead) {
    // Space is reserved 64 KiB ahead of what the library asks for; a file of one small array
    // takes a few kilobytes once closed.
    constexpr off_t kReservedAhead = 64 * 1024;
    HDF5File file(fileName, false);
    file.createGroup("/G");
    int value = 3;
    file.writeArray("/G", "small", &value, 1);
    file.close();
    struct stat status;
    ASSERT_EQ(0, stat(fileName.c_str(), &status));
    // A size under 64 KiB after close shows that the room reserved ahead was dropped.
    EXPECT_LT(status.st_size, kReservedAhead);
}

}  // namespace hdf5_file_space_reservation_test
