// The exception family: each logs its message once at ERROR when constructed, copies log
// nothing, and no class catches another.
#include "ExceptionPrinters.h"
#include "Exceptions.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace exceptions_test {

// Constructs, copies and prints one exception class; the checks are the same for all eight.
template <typename E>
void checkLoggingAndCopying(const std::string& message) {
    // The log is cleared first so that the counts below see only what this function does.
    clearCapturedLog();
    E original(message);
    EXPECT_EQ(1, countErrors(message));
    // One captured line in all shows that construction logs nothing beyond the one ERROR line.
    EXPECT_EQ(1u, capturedLines().size());
    EXPECT_STREQ(message.c_str(), original.what());

    E copy(original);
    // Still one line, so the copy constructor does not log.
    EXPECT_EQ(1u, capturedLines().size());
    EXPECT_STREQ(original.what(), copy.what());

    std::ostringstream printed;
    // PrintTo, from ExceptionPrinters.h, is expected to write the message and nothing else.
    PrintTo(copy, &printed);
    EXPECT_EQ(message, printed.str());
}

// Whether a handler of type Caught receives an exception of type Thrown.
template <typename Thrown, typename Caught>
bool isCaughtAs() {
    try {
        // The catch-all turns any other exception into false, so a probe that misses does not
        // leave the helper and fail the test.
        throw Thrown("probe");
    } catch (const Caught&) {
        return true;
    } catch (...) {
        return false;
    }
}

TEST(ExceptionBehaviour, EveryClassLogsOnceAndCopiesLogNothing) {
    const std::string message = "ExceptionBehaviour: some text (with a file name).";
    checkLoggingAndCopying<IllegalArgumentException>(message);
    checkLoggingAndCopying<UnsupportedException>(message);
    checkLoggingAndCopying<FileException>(message);
    checkLoggingAndCopying<H5FileException>(message);
    checkLoggingAndCopying<H5GroupException>(message);
    checkLoggingAndCopying<H5DatasetException>(message);
    checkLoggingAndCopying<H5AttributeException>(message);
    checkLoggingAndCopying<IOException>(message);
}

TEST(ExceptionBehaviour, EmptyMessageLogsAnEmptyErrorLine) {
    clearCapturedLog();
    IllegalArgumentException exception("");
    EXPECT_STREQ("", exception.what());
    ASSERT_EQ(1u, capturedLines().size());
    // The line holds the level tag and its padding, with nothing after it.
    EXPECT_EQ("ERROR   ", capturedLines()[0]);
}

TEST(ExceptionBehaviour, ThrownAndCaughtExceptionLogsExactlyOnce) {
    clearCapturedLog();
    try {
        // Thrown by value and caught by reference, the exception still leaves one ERROR line only.
        throw H5GroupException("ExceptionBehaviour: thrown once");
    } catch (const H5GroupException& caught) {
        EXPECT_STREQ("ExceptionBehaviour: thrown once", caught.what());
    }
    EXPECT_EQ(1, countErrors("ExceptionBehaviour: thrown once"));
}

TEST(ExceptionBehaviour, HandlersCatchOnlyTheirOwnClass) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_FALSE((isCaughtAs<H5FileException, H5GroupException>()));
    EXPECT_FALSE((isCaughtAs<IllegalArgumentException, UnsupportedException>()));
    EXPECT_FALSE((isCaughtAs<H5DatasetException, H5AttributeException>()));
    EXPECT_TRUE((isCaughtAs<H5FileException, H5FileException>()));

    // Each class tried here is caught by a std::exception handler.
    EXPECT_TRUE((isCaughtAs<IllegalArgumentException, std::exception>()));
    EXPECT_TRUE((isCaughtAs<UnsupportedException, std::exception>()));
    EXPECT_TRUE((isCaughtAs<FileException, std::exception>()));
    EXPECT_TRUE((isCaughtAs<H5FileException, std::exception>()));
    EXPECT_TRUE((isCaughtAs<H5GroupException, std::exception>()));
    EXPECT_TRUE((isCaughtAs<H5DatasetException, std::exception>()));
    EXPECT_TRUE((isCaughtAs<H5AttributeException, std::exception>()));
}

TEST(ExceptionBehaviour, PrinterWritesTheMessageOnly) {
    IllegalArgumentException exception("abc");
    // PrintToString goes through the same PrintTo overload, so the message comes out alone.
    EXPECT_EQ("abc", testing::PrintToString(exception));
}

}  // namespace exceptions_test
