/*
 * Free string helpers that share no state: a suffix test, number formatting through a string
 * stream, printing, splitting, and environment substitution, which logs a warning and returns its
 * input whenever it cannot substitute.
 */
#include "StringUtilities.h"

#include "Logger.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace StringUtilities {

bool ends_with(const std::string& s, const std::string& suffix) {
    if (suffix.size() > s.size()) {
        return false;
    }
    // The size check above keeps s.size() - suffix.size() from wrapping around as an unsigned
    // value.
    return s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string dtos(double value, bool scientific, int precision) {
    std::ostringstream stream;
    stream << (scientific ? std::scientific : std::fixed) << std::showpoint;
    // In both notations precision counts the digits after the point: dtos(2.5, true, 2) gives
    // "2.50e+00".
    stream.precision(precision);
    stream << value;
    return stream.str();
}

void print(std::vector<std::string>& items) {
    for (const std::string& item : items) {
        std::cout << '"' << item << '"' << std::endl;
    }
    std::cout << std::endl;
}

std::string replaceEnvironmentVariable(std::string s) {
    const std::string openingMarker = "ENV['";
    const std::string closingMarker = "']";

    const std::size_t opening = s.find(openingMarker);
    if (opening == std::string::npos) {
        return s;
    }

    // The closing marker must follow the opening one: "']" inside or before "ENV['" cannot end
    // the variable name.
    const std::size_t nameBegin = opening + openingMarker.size();
    const std::size_t closing = s.find(closingMarker, nameBegin);
    if (closing == std::string::npos) {
        Log.warning(
            "replaceEnvironmentVariable: closing part of the ENV['var'] pattern is not present, "
            "returning original string.\ninputString: " +
            s);
        return s;
    }

    const std::string name = s.substr(nameBegin, closing - nameBegin);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        Log.warning("replaceEnvironmentVariable: Environment variable " + name + " doesn't exist.");
        return s;
    }

    // Only the first pattern is replaced, and any later ENV['...'] stays as text. Example:
    // "ENV['HOME']/data" with HOME set to /srv gives "/srv/data".
    return s.substr(0, opening) + value + s.substr(closing + closingMarker.size());
}

std::vector<std::string> split(std::string s, char delimiter) {
    std::vector<std::string> pieces;
    std::istringstream stream(s);
    std::string piece;
    // getline fails only when no character is left, so a trailing delimiter ends the loop without
    // adding an empty piece.
    while (std::getline(stream, piece, delimiter)) {
        pieces.push_back(piece);
    }
    return pieces;
}

}  // namespace StringUtilities
