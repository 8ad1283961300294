// Stateless string helpers: number formatting, splitting at a delimiter and substitution of one
// ENV['NAME'] pattern by the value of an environment variable.
#ifndef STRING_UTILITIES_H
#define STRING_UTILITIES_H

#include <string>
#include <vector>

namespace StringUtilities {

// True if the suffix is empty or ends the string; false if the suffix is longer than the string.
bool ends_with(const std::string& s, const std::string& suffix);

// The value in fixed (or scientific) notation with `precision` digits after the decimal point,
// which is always shown (dtos(3.0, false, 0) gives "3.").
std::string dtos(double value, bool scientific = false, int precision = 6);

// Writes every item in double quotes on its own line to standard output, then an empty line.
void print(std::vector<std::string>& items);

// Replaces the first ENV['NAME'] pattern by the value of the environment variable NAME. An unset
// variable or a missing closing "']" (searched after the opening marker) logs a warning and
// returns the input unchanged.
std::string replaceEnvironmentVariable(std::string s);

// The pieces between delimiters. Inner and leading empty pieces are kept, a trailing delimiter
// adds no piece, and the empty string gives no piece at all.
std::vector<std::string> split(std::string s, char delimiter);

}  // namespace StringUtilities

#endif
