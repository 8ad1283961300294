// The ordered driver reports each file's failures to the record of its own open: a failed close
// of one file reaches no other file's record, a second open of a file shares the record of its
// first, and a refused open says why in the record it was given. Runs in a child, where every
// write fails while a file-size limit of 0 holds.
#include "ChildProcess.h"
#include "HDF5Durability.h"
#include "TestScratch.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace hdf5_durability_failure_record_test {

using HDF5Durability::FailureRecord;
using HDF5Durability::WriteFailure;

std::shared_ptr<FailureRecord> newRecord() { return std::make_shared<FailureRecord>(); }

// The file opened (or created, and named after its first write-out) reporting to `record`.
hid_t openReportingTo(const std::string& name, unsigned flags,
                      const std::shared_ptr<FailureRecord>& record) {
    const hid_t accessList = HDF5Durability::accessListReportingTo(record);
    const hid_t file = flags == H5F_ACC_TRUNC
                           ? H5Fcreate(name.c_str(), flags, H5P_DEFAULT, accessList)
                           : H5Fopen(name.c_str(), flags, accessList);
    H5Pclose(accessList);
    if (file >= 0 && flags == H5F_ACC_TRUNC &&
        (H5Fflush(file, H5F_SCOPE_LOCAL) < 0 || !HDF5Durability::nameNewFile(file))) {
        H5Fclose(file);
        return H5I_INVALID_HID;
    }
    return file;
}

// "none", "EFBIG", "not HDF5" or "other", as a line of the child's report.
std::string describeTaken(FailureRecord& record) {
    const WriteFailure failure = record.take();
    if (!failure.happened) {
        return "none";
    }
    if (failure.notHDF5 && failure.opening) {
        return "not HDF5";
    }
    return failure.error == EFBIG ? "EFBIG" : "other";
}

TEST(HDF5DurabilityFailureRecord, EachOpenReportsToItsOwnRecordAndASecondOpenToTheFirsts) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string first = testScratchName("hdf5DurabilityFailureRecord_first_") + ".hdf5";
    const std::string second = testScratchName("hdf5DurabilityFailureRecord_second_") + ".hdf5";
    const std::string text = testScratchName("hdf5DurabilityFailureRecord_") + ".txt";
    for (const std::string& name : {first, second, text}) {
        std::remove(name.c_str());
    }
    std::ofstream(text) << "not an HDF5 file\n";
    const ChildOutcome outcome = runInChild([&](ChildReport& report) {
        const auto ofFirst = newRecord();
        const auto ofSecond = newRecord();
        const auto ofReopen = newRecord();
        const auto ofText = newRecord();
        const hid_t a = openReportingTo(first, H5F_ACC_TRUNC, ofFirst);
        const hid_t b = openReportingTo(second, H5F_ACC_TRUNC, ofSecond);
        const hid_t again = openReportingTo(first, H5F_ACC_RDWR, ofReopen);
        if (a < 0 || b < 0 || again < 0) {
            report += "no files\n";
            return;
        }
        report += std::string(HDF5Durability::recordOf(again) == ofFirst ? "shared" : "own") + "\n";
        report +=
            std::string(openReportingTo(text, H5F_ACC_RDWR, ofText) < 0 ? "refused" : "opened") +
            "\n";
        H5Gclose(H5Gcreate2(a, "/G", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        {
            rlimit before{};
            getrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit none{0, before.rlim_max};
            setrlimit(RLIMIT_FSIZE, &none);
            H5Fclose(again);
            H5Fclose(a);
            setrlimit(RLIMIT_FSIZE, &before);
        }
        H5Fclose(b);
        for (FailureRecord* record :
             {ofFirst.get(), ofSecond.get(), ofReopen.get(), ofText.get()}) {
            report += describeTaken(*record) + "\n";
        }
    });
    const std::vector<std::string> expected = {"shared", "refused", "EFBIG",
                                               "none",   "none",    "not HDF5"};
    EXPECT_EQ(expected, linesOf(outcome.report)) << describeStatus(outcome.status);
    for (const std::string& name : {first, second, text}) {
        std::remove(name.c_str());
    }
}

}  // namespace hdf5_durability_failure_record_test
