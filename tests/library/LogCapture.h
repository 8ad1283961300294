#pragma once

// Collects every line of the global Log for the deeper tests of the foundation. The stream is
// registered once and lives until exit (the logger cannot drop a stream); tests clear it first.
#include "Logger.h"

#include <sstream>
#include <string>
#include <vector>

inline std::ostringstream& capturedLog() {
    static std::ostringstream stream;
    static const bool registered = (Log.addOutputStream(stream, Logger::ALL), true);
    (void)registered;
    return stream;
}

inline void clearCapturedLog() {
    capturedLog().str("");
    capturedLog().clear();
}

// The captured lines with their 20-character stamp ("YYYY-MM-DD HH:MM:SS ") removed, so each
// reads "<level padded to 7> <message>"; continuation lines of a multi-line message stay whole.
inline std::vector<std::string> capturedLines() {
    std::vector<std::string> lines;
    std::istringstream input(capturedLog().str());
    std::string line;
    while (std::getline(input, line)) {
        const bool stamped = line.size() >= 20 && line[4] == '-' && line[10] == ' ' &&
                             line[13] == ':' && line[19] == ' ';
        lines.push_back(stamped ? line.substr(20) : line);
    }
    return lines;
}

// Number of captured lines that are exactly "<level padded to 7> <message>".
inline int countLogged(const std::string& paddedLevel, const std::string& message) {
    int count = 0;
    for (const std::string& line : capturedLines()) {
        if (line == paddedLevel + " " + message) {
            ++count;
        }
    }
    return count;
}

inline int countErrors(const std::string& message) { return countLogged("ERROR  ", message); }

inline int countWarnings(const std::string& message) { return countLogged("WARNING", message); }
