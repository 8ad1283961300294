#include "Logger.h"

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <utility>

namespace {

// The names of the levels, as the lines show them.
const std::map<unsigned short, std::string> logLevelName = {{Logger::DEBUG, "DEBUG"},
                                                            {Logger::INFO, "INFO"},
                                                            {Logger::WARNING, "WARNING"},
                                                            {Logger::ERROR, "ERROR"}};

}  // namespace

Logger::Logger() : logLevel(ALL) {}

Logger::~Logger() = default;

void Logger::enableLogLevel(unsigned short levels) { logLevel |= levels; }

void Logger::disableLogLevel(unsigned short levels) {
    logLevel &= static_cast<unsigned short>(~levels);
}

void Logger::addOutputStream(std::ostream& stream, unsigned short levels) {
    outputStreams.push_back(&stream);
    outputLevels.push_back(levels);
}

void Logger::emit(std::string message, unsigned short level) {
    // One stamp per call, so every stream sees the same time for the same line.
    char stamp[80];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof(stamp), "%F %T", std::localtime(&now));

    // A level without a name is written with an empty name field rather than failing.
    auto name = logLevelName.find(level);
    const std::string levelName = name == logLevelName.end() ? std::string() : name->second;

    for (std::size_t i = 0; i < outputStreams.size(); ++i) {
        if ((level & logLevel & outputLevels[i]) == 0) continue;
        std::ostream& stream = *outputStreams[i];
        stream << stamp << ' ' << std::left << std::setw(7) << levelName << ' ' << message
               << std::endl;
        stream.flush();
    }
}

void Logger::debug(std::string message) { emit(std::move(message), DEBUG); }

void Logger::info(std::string message) { emit(std::move(message), INFO); }

void Logger::warning(std::string message) { emit(std::move(message), WARNING); }

void Logger::error(std::string message) { emit(std::move(message), ERROR); }

void exitWithError(const std::string& message) {
    Log.error(message);
    std::exit(1);
}
