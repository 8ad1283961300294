// HDF5Writer, the base of the model classes that write to the output file: its own operations
// write nothing, and the failures of its writers' destructors are logged once with their reason.
#include "HDF5File.h"
#include "HDF5Writer.h"
#include "LogCapture.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace hdf5_writer_test {

TEST(HDF5WriterBehaviour, BaseOperationsWriteNothing) {
    const std::string fileName = "hdf5WriterBehaviour.hdf5";
    std::remove(fileName.c_str());
    {
        HDF5File file(fileName, false);
        HDF5Writer writer(file);
        writer.initHDF5Groups();
        writer.flushOutput();
        EXPECT_FALSE(file.hasGroup("/Images"));
    }
    H5::H5File raw(fileName, H5F_ACC_RDONLY);
    EXPECT_EQ(0u, raw.getNumObjs());
    raw.close();
    std::remove(fileName.c_str());
}

// Reaches the logging of failures that the writers' destructors use.
class FailureLoggingWriter : public HDF5Writer {
public:
    using HDF5Writer::logFailureOf;
};

TEST(HDF5WriterBehaviour, FailuresAreLoggedOnceWithTheirReason) {
    const struct {
        const char* name;
        std::function<void()> write;
        std::string logged;
    } cases[] = {
        {"a standard exception", [] { throw std::runtime_error("no space"); },
         "Writer: flushing failed: no space"},
        {"the library's exception", [] { throw H5::FileIException("H5File::close", "not closed"); },
         "Writer: flushing failed: not closed"},
        {"anything else", [] { throw 42; }, "Writer: flushing failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearCapturedLog();
        FailureLoggingWriter::logFailureOf(c.write, "Writer: flushing failed");
        EXPECT_EQ(1, countErrors(c.logged));
        EXPECT_EQ(1u, capturedLines().size());
    }
    clearCapturedLog();
    FailureLoggingWriter::logFailureOf([] {}, "Writer: flushing failed");
    EXPECT_TRUE(capturedLines().empty());
}

}  // namespace hdf5_writer_test
