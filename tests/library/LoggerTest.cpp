// Level masks, line format, fill and time stamp of Logger, on private loggers and streams.
#include "Logger.h"
#include "TestScratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace logger_test {

// Splits the stream's text into lines without their newline characters, so a trailing line without
// a newline still counts and an empty stream gives no lines; every test compares output through
// it.
std::vector<std::string> linesOf(const std::ostringstream& stream) {
    std::vector<std::string> lines;
    std::istringstream input(stream.str());
    std::string line;
    while (std::getline(input, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Formats a time as local "YYYY-MM-DD HH:MM:SS", the same 19 fixed-width characters the logger
// stamps, so that stamps of one year compare as strings in time order.
std::string localStamp(std::time_t time) {
    char buffer[80];
    std::strftime(buffer, sizeof(buffer), "%F %T", std::localtime(&time));
    return buffer;
}

// Logs one message of each named level.
void logEachLevel(Logger& logger) {
    // The order debug, info, warning, error is the order of the expected tails in the tests that
    // call this.
    logger.debug("d");
    logger.info("i");
    logger.warning("w");
    logger.error("e");
}

TEST(LoggerBehaviour, EachLevelHasItsNameLeftAdjustedInSevenColumns) {
    Logger logger;
    std::ostringstream stream;
    logger.addOutputStream(stream, Logger::ALL);

    // Taking the time before and after the calls lets a stamp fall in either second when the clock
    // ticks during logging.
    const std::time_t before = std::time(nullptr);
    logEachLevel(logger);
    const std::time_t after = std::time(nullptr);

    const std::vector<std::string> lines = linesOf(stream);
    ASSERT_EQ(4u, lines.size());
    const std::vector<std::string> expectedTails = {"DEBUG   d", "INFO    i", "WARNING w",
                                                    "ERROR   e"};
    const std::regex stampPattern(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_TRUE(std::regex_search(lines[i], stampPattern));
        // Skipping 20 characters drops the 19-character stamp and its blank; "INFO" plus three
        // fill blanks and the separator gives "INFO    i".
        EXPECT_EQ(expectedTails[i], lines[i].substr(20));
        // The stamp is local time, truncated to the second, taken during the call.
        const std::string stamp = lines[i].substr(0, 19);
        EXPECT_LE(localStamp(before), stamp);
        EXPECT_GE(localStamp(after), stamp);
    }
}

TEST(LoggerBehaviour, StreamMasksSelectLevels) {
    struct Case {
        unsigned short mask;
        std::vector<std::string> expectedTails;
    };
    // Masks are bits, so DEBUG | ERROR selects exactly those two levels, and a stream registered
    // with mask 0 receives nothing at all.
    const Case cases[] = {
        {Logger::ALL, {"DEBUG   d", "INFO    i", "WARNING w", "ERROR   e"}},
        {Logger::WARNING, {"WARNING w"}},
        {Logger::DEBUG | Logger::ERROR, {"DEBUG   d", "ERROR   e"}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask));
        Logger logger;
        std::ostringstream stream;
        logger.addOutputStream(stream, c.mask);
        logEachLevel(logger);

        std::vector<std::string> tails;
        for (const std::string& line : linesOf(stream)) {
            // Every line here carries a stamp; substr(20) would throw on a line shorter than 20
            // characters.
            tails.push_back(line.substr(20));
        }
        EXPECT_EQ(c.expectedTails, tails);
    }
}

TEST(LoggerBehaviour, TwoStreamsShareTheStampAndKeepTheirOwnMasks) {
    Logger logger;
    std::ostringstream all;
    std::ostringstream warnings;
    logger.addOutputStream(all, Logger::ALL);
    logger.addOutputStream(warnings, Logger::WARNING);

    logger.warning("shared");
    logger.info("only in the first");

    const std::vector<std::string> allLines = linesOf(all);
    const std::vector<std::string> warningLines = linesOf(warnings);
    ASSERT_EQ(2u, allLines.size());
    ASSERT_EQ(1u, warningLines.size());
    // Equal whole lines, stamp included, show the line is stamped once and written to each stream
    // whose mask accepts it.
    EXPECT_EQ(allLines[0], warningLines[0]);
    EXPECT_EQ("INFO    only in the first", allLines[1].substr(20));
}

TEST(LoggerBehaviour, LinesWithoutAStreamAreDroppedNotKeptForLater) {
    Logger logger;
    logEachLevel(logger);
    // Level 3 passes the logger's mask test, so this line is dropped only because no stream exists
    // yet.
    logger.emit("nowhere", 3);

    std::ostringstream stream;
    logger.addOutputStream(stream, Logger::ALL);
    logger.info("after");
    const std::vector<std::string> lines = linesOf(stream);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("INFO    after", lines[0].substr(20));
}

TEST(LoggerBehaviour, AStreamRegisteredTwiceReceivesEveryLineTwice) {
    Logger logger;
    std::ostringstream stream;
    logger.addOutputStream(stream, Logger::ALL);
    // Registrations are not merged, so one stream listed twice gets every line twice.
    logger.addOutputStream(stream, Logger::ALL);
    logger.error("twice");
    EXPECT_EQ(2u, linesOf(stream).size());
}

TEST(LoggerBehaviour, GlobalMaskOverridesStreamMasks) {
    Logger logger;
    std::ostringstream stream;
    logger.addOutputStream(stream, Logger::ALL);

    // Disabling a level on the logger hides it even from a stream registered with ALL; enabling it
    // restores it, and disabling ALL silences every level, so the final logEachLevel adds nothing.
    logger.disableLogLevel(Logger::DEBUG);
    logger.debug("hidden");
    logger.info("shown");
    logger.enableLogLevel(Logger::DEBUG);
    logger.debug("shown again");

    logger.disableLogLevel(Logger::ALL);
    logEachLevel(logger);

    std::vector<std::string> tails;
    for (const std::string& line : linesOf(stream)) {
        tails.push_back(line.substr(20));
    }
    EXPECT_EQ((std::vector<std::string>{"INFO    shown", "DEBUG   shown again"}), tails);
}

TEST(LoggerBehaviour, UnnamedLevelsWriteAnEmptyNameField) {
    Logger logger;
    std::ostringstream stream;
    logger.addOutputStream(stream, Logger::ALL);

    // Level 16 is filtered out by the logger, so not even a stamp is written.
    logger.emit("outside every mask", 16);
    EXPECT_EQ("", stream.str());

    // Level 3 passes the mask test but has no name: seven fill blanks, then the separator.
    logger.emit("no name", 3);
    const std::vector<std::string> lines = linesOf(stream);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("        no name", lines[0].substr(20));
}

TEST(LoggerBehaviour, NameIsPaddedWithTheStreamsFillCharacter) {
    Logger logger;
    std::ostringstream stream;
    // The fill is set before registration; the logger pads the name with whatever fill the stream
    // holds.
    stream.fill('*');
    logger.addOutputStream(stream, Logger::ALL);

    logger.info("filled");
    logger.warning("exact");

    const std::vector<std::string> lines = linesOf(stream);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("INFO*** filled", lines[0].substr(20));
    // "WARNING" is exactly seven characters, so no fill character appears.
    EXPECT_EQ("WARNING exact", lines[1].substr(20));
    // The width is used up by the name; left adjustment stays set on the stream.
    EXPECT_EQ(0, stream.width());
    EXPECT_TRUE(stream.flags() & std::ios::left);
}

TEST(LoggerBehaviour, MultiLineMessagesAreWrittenUnchanged) {
    Logger logger;
    std::ostringstream stream;
    logger.addOutputStream(stream, Logger::ALL);
    // The logger adds no stamp or level to the text after the newline, so the continuation line
    // comes back whole.
    logger.warning("first\nsecond");

    const std::vector<std::string> lines = linesOf(stream);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("WARNING first", lines[0].substr(20));
    EXPECT_EQ("second", lines[1]);
}

TEST(LoggerBehaviour, ALineSurvivesAnImmediateExit) {
    const std::string fileName = testScratchName("loggerBehaviour_") + "_exit.txt";
    // Removing any old file first keeps a stale line from passing the check below.
    std::remove(fileName.c_str());

    // exit() does not destroy the local stream, so only a flushed line reaches the file.
    EXPECT_EXIT(
        {
            Logger logger;
            std::ofstream file(fileName);
            logger.addOutputStream(file, Logger::ALL);
            logger.error("last words");
            std::exit(1);
        },
        testing::ExitedWithCode(1), "");

    // Read in the parent after the child process exited; the line is there only if the logger
    // flushed it when writing.
    std::ifstream file(fileName);
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    EXPECT_EQ("ERROR   last words", line.substr(20));
    file.close();
    // The scratch file is removed so later runs start without it.
    std::remove(fileName.c_str());
}

}  // namespace logger_test
