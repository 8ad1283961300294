#ifndef LOGGER_H
#define LOGGER_H

#include <ostream>
#include <string>
#include <vector>

// Writes each message as one time-stamped, level-tagged line to every registered stream
// whose mask (and the global mask) admits the level. The streams are not owned: whoever
// registers one keeps it alive for as long as anything may log.
class Logger {
public:
    // Level values are single bits; a mask admits a level when the two share a bit.
    static constexpr unsigned short DEBUG = 1;
    static constexpr unsigned short INFO = 2;
    static constexpr unsigned short WARNING = 4;
    static constexpr unsigned short ERROR = 8;
    static constexpr unsigned short ALL = DEBUG | INFO | WARNING | ERROR;

    Logger();
    ~Logger();

    void enableLogLevel(unsigned short levels);
    void disableLogLevel(unsigned short levels);
    void addOutputStream(std::ostream& stream, unsigned short levels);

    void emit(std::string message, unsigned short level);
    void debug(std::string message);
    void info(std::string message);
    void warning(std::string message);
    void error(std::string message);

private:
    std::vector<std::ostream*> outputStreams;
    std::vector<unsigned short> outputLevels;
    unsigned short logLevel;
};

// The one global logger; defined by the program that links the library.
extern Logger Log;

// The way out of every condition the simulation cannot go on from: logs the message at ERROR on
// Log, then ends the process with exit status 1.
[[noreturn]] void exitWithError(const std::string& message);

#endif
