// Checks that the model classes apply to the values they configure and to the work those values
// imply. A refused value ends `configure` with IllegalArgumentException naming the key and the
// value, before the object computes or writes anything with it. Every check is written so that
// NaN fails it.
#ifndef CONFIGURATION_CHECKS_H
#define CONFIGURATION_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

class ConfigurationParameters;

namespace ConfigurationChecks {

// Most time steps that one request (an exposure, one jitter update) may take: a loop of more
// steps would not finish in any useful time.
constexpr double kMaximumTimeSteps = 1e9;

// The shortest text that reads back as the same number: "0.8", "1e-12", "-200", "1e+06", "nan",
// "inf".
std::string formatNumber(double value);
std::string formatNumber(float value);

// Throws IllegalArgumentException "<owner>: configuration value <value> of "<key>" is out of
// range: it must be <requirement>."
[[noreturn]] void rejectValue(const std::string& owner, const std::string& key,
                              const std::string& value, const std::string& requirement);

// The value, refused unless lowest <= value <= highest (so NaN is always refused).
double requireWithin(const std::string& owner, const std::string& key, double value, double lowest,
                     double highest, const std::string& requirement);

// getDouble(key), refused unless lowest <= value <= highest (so NaN is always refused).
double getDoubleWithin(ConfigurationParameters& configuration, const std::string& owner,
                       const std::string& key, double lowest, double highest,
                       const std::string& requirement);

// getDouble(key), refused unless finite.
double getFiniteDouble(ConfigurationParameters& configuration, const std::string& owner,
                       const std::string& key);

// The list as it reads in a message: "[0, 1.5, nan]".
std::string formatList(const std::vector<double>& values);

// getDouble(key), refused unless finite, then unless at least 0 (each with its own requirement).
double getFiniteNonNegativeDouble(ConfigurationParameters& configuration, const std::string& owner,
                                  const std::string& key);

// getDoubleVector(key), refused unless every element is finite.
std::vector<double> getFiniteDoubleVector(ConfigurationParameters& configuration,
                                          const std::string& owner, const std::string& key);

// getInteger(key) as a count, refused below `minimum` (>= 0), where it would wrap around.
unsigned int getCount(ConfigurationParameters& configuration, const std::string& owner,
                      const std::string& key, int minimum);

// getLong(key), refused when negative.
std::uint64_t getNonNegativeLong(ConfigurationParameters& configuration, const std::string& owner,
                                 const std::string& key);

// Bytes of memory this process may use: the machine's, or less where a resource limit
// (RLIMIT_AS, RLIMIT_DATA) or its control group's memory controller sets less.
double availableMemoryBytes();

// Throws IllegalArgumentException "<owner>: <what> need <bytes> bytes, more than the <memory>
// bytes of memory available to this process." when the bytes exceed availableMemoryBytes().
void requireAllocatable(const std::string& owner, const std::string& what, double bytes);

// Throws IllegalArgumentException "<owner>: <what> takes <steps> time steps, more than the
// <limit> that a run can take; <advice>.".
[[noreturn]] void rejectTimeSteps(const std::string& owner, const std::string& what, double steps,
                                  const char* advice);

// Refuses (rejectTimeSteps) a request of more than kMaximumTimeSteps steps, or of NaN steps.
// describe() gives the <what> of the message; it is called only for a refusal, so the check
// costs nothing on the way of every time step.
template <typename Describe>
void requireFeasibleTimeSteps(const std::string& owner, double steps, Describe describe,
                              const char* advice) {
    if (!(steps <= kMaximumTimeSteps)) {
        rejectTimeSteps(owner, describe(), steps, advice);
    }
}

}  // namespace ConfigurationChecks

#endif
