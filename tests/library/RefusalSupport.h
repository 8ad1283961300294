#pragma once

// Helpers of the refusal tests: the message of a refused call, the same run in a child process
// that an alarm ends (so that a call which would loop forever fails its test instead of hanging
// the suite), and a listing of what an HDF5 file holds.
#include "Exceptions.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// what() of the IllegalArgumentException that call() raises; otherwise "(nothing thrown)" or a
// text that names the other exception.
template <typename Call>
std::string refusalOf(Call call) {
    try {
        call();
    } catch (const IllegalArgumentException& exception) {
        return exception.what();
    } catch (const std::exception& exception) {
        return std::string("(another exception: ") + exception.what() + ")";
    } catch (...) {
        return "(an exception of another family, such as the HDF5 library's)";
    }
    return "(nothing thrown)";
}

// refusalOf(call) run in a forked child that SIGALRM ends after `seconds`; then
// "(no answer within N s)". The child leaves with _exit, so it flushes and closes nothing of the
// parent's objects.
template <typename Call>
std::string refusalWithinSeconds(unsigned int seconds, Call call) {
    int channel[2];
    if (pipe(channel) != 0) {
        return "(no pipe)";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        alarm(seconds);
        const std::string message = refusalOf(call);
        const ssize_t written = write(channel[1], message.data(), message.size());
        _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 2);
    }
    close(channel[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "(no answer within " + std::to_string(seconds) + " s)";
    }
    return message;
}

// Checks that the message begins with `start` and ends with `end`, skipping what lies between
// (a figure that depends on the machine).
inline void expectFramedMessage(const std::string& message, const std::string& start,
                                const std::string& end) {
    EXPECT_EQ(start, message.substr(0, start.size())) << message;
    EXPECT_TRUE(message.size() >= start.size() + end.size() &&
                message.compare(message.size() - end.size(), end.size(), end) == 0)
        << message;
}

namespace refusal_detail {

inline void listObjects(const H5::Group& group, const std::string& path,
                        std::vector<std::string>& entries) {
    for (hsize_t i = 0; i < group.getNumObjs(); ++i) {
        const std::string name = group.getObjnameByIdx(i);
        const std::string child = path + "/" + name;
        if (group.childObjType(name) == H5O_TYPE_GROUP) {
            const H5::Group subgroup = group.openGroup(name);
            entries.push_back(child + " (group, " + std::to_string(subgroup.getNumAttrs()) +
                              " attributes)");
            listObjects(subgroup, child, entries);
        } else {
            entries.push_back(child);
        }
    }
}

}  // namespace refusal_detail

// Every object of a closed HDF5 file, sorted: "/A (group, 0 attributes)", "/A/data".
inline std::vector<std::string> hdf5Contents(const std::string& fileName) {
    const H5::H5File file(fileName, H5F_ACC_RDONLY);
    std::vector<std::string> entries;
    refusal_detail::listObjects(file.openGroup("/"), "", entries);
    std::sort(entries.begin(), entries.end());
    return entries;
}
