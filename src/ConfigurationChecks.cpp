/*
 * Reads configuration values and checks them, refusing bad ones with an IllegalArgumentException.
 * A value is refused when it is out of range, not finite, negative or below a minimum count, and
 * the message names the key and prints the value in its shortest exact text. Each getter reads
 * through ConfigurationParameters and then goes through requireWithin or rejectValue, so every
 * refusal shares one message form. The memory check takes the smallest of physical memory, the
 * address-space and data resource limits, and the control group's memory limit, counting only
 * those that are known.
 */
#include "ConfigurationChecks.h"

#include "ConfigurationParameters.h"
#include "Exceptions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace ConfigurationChecks {

namespace {

// The shortest "%.*g" text (1 to maxDigits significant digits) that parses back to the value;
// numbers from 1 to 999999 keep all their integer digits ("200", not "2e+02").
template <typename Number>
std::string shortestText(Number value, int maxDigits) {
    // NaN never equals its own parse, so without this early return the search below could never
    // stop early.
    if (std::isnan(value)) {
        return "nan";
    }
    char buffer[64];
    int digits = 1;
    // Tries 1, 2, ... significant digits and stops at the first text that parses back to value
    // after a cast to Number. If none matches sooner, digits ends at maxDigits. For example, 0.8f
    // stops at "0.8", because strtod gives 0.8 and that cast to float equals 0.8f. Comparing as a
    // double would fail, since 0.8f widens to 0.800000011920929.
    for (; digits < maxDigits; ++digits) {
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, static_cast<double>(value));
        if (static_cast<Number>(std::strtod(buffer, nullptr)) == value) {
            break;
        }
    }
    const double magnitude = std::fabs(static_cast<double>(value));
    // Widens the output to the integer digits. For 200, one digit already round-trips as "2e+02",
    // but floor(log10(200)) + 1 = 3 raises digits to 3, giving "200". Values from 1e6 upward are
    // left alone, so 1e6 stays "1e+06".
    if (magnitude >= 1.0 && magnitude < 1e6) {
        digits = std::max(digits, static_cast<int>(std::floor(std::log10(magnitude))) + 1);
    }
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, static_cast<double>(value));
    return buffer;
}

}  // namespace

std::string formatNumber(double value) { return shortestText(value, 17); }

std::string formatNumber(float value) { return shortestText(value, 9); }

void rejectValue(const std::string& owner, const std::string& key, const std::string& value,
                 const std::string& requirement) {
    throw IllegalArgumentException(owner + ": configuration value " + value + " of \"" + key +
                                   "\" is out of range: it must be " + requirement + ".");
}

double requireWithin(const std::string& owner, const std::string& key, double value, double lowest,
                     double highest, const std::string& requirement) {
    // A negated conjunction, so NaN, which fails every comparison, is refused.
    if (!(value >= lowest && value <= highest)) {
        rejectValue(owner, key, formatNumber(value), requirement);
    }
    return value;
}

double getDoubleWithin(ConfigurationParameters& configuration, const std::string& owner,
                       const std::string& key, double lowest, double highest,
                       const std::string& requirement) {
    return requireWithin(owner, key, configuration.getDouble(key), lowest, highest, requirement);
}

double getFiniteDouble(ConfigurationParameters& configuration, const std::string& owner,
                       const std::string& key) {
    // The range -max to max covers exactly the finite doubles, so only infinities and NaN fail
    // here.
    constexpr double kLargest = std::numeric_limits<double>::max();
    return getDoubleWithin(configuration, owner, key, -kLargest, kLargest, "finite");
}

double getFiniteNonNegativeDouble(ConfigurationParameters& configuration, const std::string& owner,
                                  const std::string& key) {
    // Finiteness is tested first, so -inf is refused as "finite" rather than as "at least 0".
    return requireWithin(owner, key, getFiniteDouble(configuration, owner, key), 0.0,
                         std::numeric_limits<double>::max(), "at least 0");
}

std::string formatList(const std::vector<double>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ", ") + formatNumber(values[i]);
    }
    return text + "]";
}

std::vector<double> getFiniteDoubleVector(ConfigurationParameters& configuration,
                                          const std::string& owner, const std::string& key) {
    const std::vector<double> values = configuration.getDoubleVector(key);
    for (const double value : values) {
        if (!std::isfinite(value)) {
            // The message quotes the whole list rather than only the failing element.
            rejectValue(owner, key, formatList(values), "a list of finite numbers");
        }
    }
    return values;
}

unsigned int getCount(ConfigurationParameters& configuration, const std::string& owner,
                      const std::string& key, int minimum) {
    const int value = configuration.getInteger(key);
    // Refused values never reach the cast below; with minimum >= 0, any value that passes is
    // non-negative and converts unchanged.
    if (value < minimum) {
        rejectValue(owner, key, std::to_string(value), "at least " + std::to_string(minimum));
    }
    return static_cast<unsigned int>(value);
}

std::uint64_t getNonNegativeLong(ConfigurationParameters& configuration, const std::string& owner,
                                 const std::string& key) {
    const long value = configuration.getLong(key);
    if (value < 0) {
        rejectValue(owner, key, std::to_string(value), "at least 0");
    }
    return static_cast<std::uint64_t>(value);
}

namespace {

// The limit that the memory controller of this process's control group sets, in bytes (cgroup
// v2 "memory.max", or v1 "memory.limit_in_bytes"); infinite where none is set or none is known.
double controlGroupLimitBytes() {
    // If the file cannot be opened, getline fails at once and the limit stays infinite.
    std::ifstream groups("/proc/self/cgroup");
    double limit = std::numeric_limits<double>::infinity();
    std::string line;
    while (std::getline(groups, line)) {
        // "<hierarchy>:<controllers>:<path>"
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::string file;
        // A cgroup v2 line has hierarchy 0 and an empty controller list. A v1 line lists its
        // controllers separated by commas, so "4:cpu,memory:/a" becomes ",cpu,memory," and matches
        // ",memory," only as a whole name.
        if (controllers.empty() && line.compare(0, first, "0") == 0) {
            file = "/sys/fs/cgroup" + path + "/memory.max";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            file = "/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes";
        } else {
            continue;
        }
        std::ifstream value(file);
        double bytes = 0.0;
        if (value >> bytes && bytes > 0.0) {  // "max" reads as no number: no limit
            // When several lines name a memory limit, the smallest one is kept.
            limit = std::min(limit, bytes);
        }
    }
    return limit;
}

}  // namespace

double availableMemoryBytes() {
    double bytes = std::numeric_limits<double>::infinity();
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when a value is unknown, and then physical memory adds no bound.
    if (pages > 0 && pageSize > 0) {
        bytes = static_cast<double>(pages) * static_cast<double>(pageSize);
    }
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit;
        // Only the soft limit, rlim_cur, is compared, and each limit can only lower the figure.
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            bytes = std::min(bytes, static_cast<double>(limit.rlim_cur));
        }
    }
    // Unknown and unlimited: the allocation itself decides.
    return std::min(bytes, controlGroupLimitBytes());
}

void requireAllocatable(const std::string& owner, const std::string& what, double bytes) {
    const double memory = availableMemoryBytes();
    // Negated so that a NaN byte count is refused as well.
    if (!(bytes <= memory)) {
        throw IllegalArgumentException(owner + ": " + what + " need " + formatNumber(bytes) +
                                       " bytes, more than the " + formatNumber(memory) +
                                       " bytes of memory available to this process.");
    }
}

void rejectTimeSteps(const std::string& owner, const std::string& what, double steps,
                     const char* advice) {
    // kMaximumTimeSteps prints as "1e+09": one digit already round-trips, and a value of 1e6 or
    // more is not widened.
    throw IllegalArgumentException(owner + ": " + what + " takes " + formatNumber(steps) +
                                   " time steps, more than the " + formatNumber(kMaximumTimeSteps) +
                                   " that a run can take; " + advice + ".");
}

}  // namespace ConfigurationChecks
