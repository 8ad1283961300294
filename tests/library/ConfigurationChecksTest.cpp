// The checks every configure() shares, on their own: the number texts of the refusal messages at
// the boundaries of their formats, the ranges at their ends and NaN, a refused count that names its
// minimum however far below it the value is, and the memory that counts as available under a
// limit of the process (the soft one, whatever the hard limit allows).
#include "ConfigurationChecks.h"
#include "ConfigurationParameters.h"
#include "Exceptions.h"
#include "RefusalSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <sys/resource.h>

namespace configuration_checks_test {

namespace checks = ConfigurationChecks;

// A quiet NaN: every comparison with it is false, so the cases below that expect it refused show
// that a check does not let a value through merely because no comparison against a bound held.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// formatNumber on a double must give text that reads back as the same double, using no more digits
// than that takes; for example, 0.1 + 0.2 is not exactly 0.3, so it needs all 17 significant
// digits. Small exponents keep two digits, as in "1e-05" and "1e+06". Infinities and NaN come out
// as "inf", "-inf" and "nan", the texts the refusal messages below expect.
TEST(ConfigurationChecksFormat, DoublesAreTheShortestTextThatReadsBack) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {1.0, "1"},
        {0.5, "0.5"},
        {12.5, "12.5"},
        {0.1 + 0.2, "0.30000000000000004"},  // all 17 digits
        {1e-5, "1e-05"},
        // From 1 to 999999 the integer digits stay; from 10^6 on, the shortest text.
        {200.0, "200"},
        {-200.0, "-200"},
        {990000.0, "990000"},
        {999999.0, "999999"},
        {999999.5, "999999.5"},
        {1e6, "1e+06"},
        {-1e6, "-1e+06"},
        {1.5e6, "1.5e+06"},
        {1234567.0, "1234567"},
        {9223372036854775808.0, "9.223372036854776e+18"},  // 2^63
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {kInfinity, "inf"},
        {-kInfinity, "-inf"},
        {kNaN, "nan"},
    };
    // Each case runs on its own, and the trace carries the expected text, so a failure names the
    // value that was formatted wrongly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, checks::formatNumber(c.value));
    }
}

// The float overload only has to read back as a float. So 0.1f gives "0.1", though the same value
// widened to a double would need many more digits. 1000000.0625f is a float that needs 9
// significant digits, "1000000.06", and the largest float needs 8.
TEST(ConfigurationChecksFormat, FloatsAreTheShortestTextThatReadsBackAsAFloat) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {-250.0f, "-250"},
        {1e6f, "1e+06"},
        {1000000.0625f, "1000000.06"},  // a float of 9 significant digits
        {9.223372e18f, "9.223372e+18"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, checks::formatNumber(c.value));
    }
}

// requireWithin takes both ends of the range as inside, and -0.0 counts as inside because it
// compares equal to 0.0. nextafter(1.0, 2.0) is the smallest double above 1, and its text,
// 1.0000000000000002, appears in the refusal. NaN and infinity are refused too, and their texts
// come from formatNumber.
TEST(ConfigurationChecksRange, BothEndsAreInsideAndNaNIsOutside) {
    const std::string refused = "Owner: configuration value ";
    const std::string requirement = " of \"Group/Key\" is out of range: it must be in [0, 1].";
    const struct {
        double value;
        std::string refusal;
    } cases[] = {
        {0.0, "(nothing thrown)"},
        {1.0, "(nothing thrown)"},
        {0.5, "(nothing thrown)"},
        {-0.0, "(nothing thrown)"},
        {std::nextafter(1.0, 2.0), refused + "1.0000000000000002" + requirement},
        {-1e-300, refused + "-1e-300" + requirement},
        {kNaN, refused + "nan" + requirement},
        {kInfinity, refused + "inf" + requirement},
    };
    for (const auto& c : cases) {
        // The trace uses formatNumber itself, so the NaN case is labelled "nan" rather than with a
        // text that cannot be compared.
        SCOPED_TRACE(checks::formatNumber(c.value));
        EXPECT_EQ(c.refusal, refusalOf([&] {
                      checks::requireWithin("Owner", "Group/Key", c.value, 0.0, 1.0, "in [0, 1]");
                  }));
    }
}

// The refusal texts show the maximum as "1e+09", and one step more gives 1000000001. The maximum
// itself passes, while NaN is refused with its text "nan" in place of the count. The description
// of what takes the steps comes from a callable, and the last argument is the advice that follows
// the semicolon.
TEST(ConfigurationChecksRange, TimeStepsUpToTheMaximumAreFeasible) {
    const std::string refused =
        "Owner: the exposure takes 1000000001 time steps, more than the 1e+09 that a run can "
        "take; shorten it.";
    const struct {
        double steps;
        std::string refusal;
    } cases[] = {
        {1.0, "(nothing thrown)"},
        {checks::kMaximumTimeSteps, "(nothing thrown)"},
        {checks::kMaximumTimeSteps + 1.0, refused},
        {kNaN,
         "Owner: the exposure takes nan time steps, more than the 1e+09 that a run can take; "
         "shorten it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(checks::formatNumber(c.steps));
        EXPECT_EQ(c.refusal, refusalOf([&] {
                      checks::requireFeasibleTimeSteps(
                          "Owner", c.steps, [] { return std::string("the exposure"); },
                          "shorten it");
                  }));
    }
}

// Each getter reads the text stored under "Group/Key" and checks it against its own range.
// 2147483647 and 9223372036854775807 are the largest int and the largest 64-bit signed value, and
// both are accepted. ".inf" is how YAML writes infinity, and it is refused as not finite, with the
// text "inf". The smallest denormal, 5e-324, passes as non-negative, and so does "-0", but its
// negative is refused.
TEST(ConfigurationChecksRange, EachGetterTakesTheEndsOfItsRangeAndNothingBeyond) {
    // The configured text of "Group/Key", read by each getter: the value at each end is taken,
    // the next one out refused.
    using Getter = std::function<void(ConfigurationParameters&)>;
    const Getter countFrom0 = [](ConfigurationParameters& c) {
        checks::getCount(c, "Owner", "Group/Key", 0);
    };
    const Getter countFrom1 = [](ConfigurationParameters& c) {
        checks::getCount(c, "Owner", "Group/Key", 1);
    };
    const Getter nonNegativeLong = [](ConfigurationParameters& c) {
        checks::getNonNegativeLong(c, "Owner", "Group/Key");
    };
    const Getter finite = [](ConfigurationParameters& c) {
        checks::getFiniteDouble(c, "Owner", "Group/Key");
    };
    const Getter finiteNonNegative = [](ConfigurationParameters& c) {
        checks::getFiniteNonNegativeDouble(c, "Owner", "Group/Key");
    };
    const auto refused = [](const std::string& value, const std::string& requirement) {
        return "Owner: configuration value " + value +
               " of \"Group/Key\" is out of range: it must be " + requirement + ".";
    };
    const std::string taken = "(nothing thrown)";
    const struct {
        const char* getter;
        // A reference to one of the Getter objects above; they live in the same scope as this
        // array, so the references stay valid for the whole loop.
        const Getter& get;
        const char* text;
        std::string refusal;
    } cases[] = {
        {"count from 0", countFrom0, "0", taken},
        {"count from 0", countFrom0, "-1", refused("-1", "at least 0")},
        {"count from 0", countFrom0, "2147483647", taken},
        {"count from 1", countFrom1, "1", taken},
        {"count from 1", countFrom1, "0", refused("0", "at least 1")},
        {"non-negative long", nonNegativeLong, "0", taken},
        {"non-negative long", nonNegativeLong, "-1", refused("-1", "at least 0")},
        {"non-negative long", nonNegativeLong, "9223372036854775807", taken},
        {"finite", finite, "1.7976931348623157e308", taken},
        {"finite", finite, "-1.7976931348623157e308", taken},
        {"finite", finite, ".inf", refused("inf", "finite")},
        {"finite", finite, "-.inf", refused("-inf", "finite")},
        {"finite, not negative", finiteNonNegative, "0", taken},
        {"finite, not negative", finiteNonNegative, "-0", taken},
        {"finite, not negative", finiteNonNegative, "5e-324", taken},
        {"finite, not negative", finiteNonNegative, "-5e-324", refused("-5e-324", "at least 0")},
        {"finite, not negative", finiteNonNegative, "1.7976931348623157e308", taken},
        {"finite, not negative", finiteNonNegative, ".inf", refused("inf", "finite")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.getter) + ": " + c.text);
        // A new configuration for each case, so that no case reads or overwrites the value of the
        // case before it.
        ConfigurationParameters configuration;
        configuration.setParameter("Group/Key", c.text);
        EXPECT_EQ(c.refusal, refusalOf([&] { c.get(configuration); }));
    }
}

// The expected message echoes the text as written and names the minimum that was passed. For
// example, "-2147483648" against 0 must say "at least 0", however far below the minimum the value
// lies.
TEST(ConfigurationChecksCount, ARefusedCountNamesItsMinimumHoweverFarBelowItIs) {
    const struct {
        const char* text;
        int minimum;
    } cases[] = {{"-5", 1}, {"0", 3}, {"-2147483648", 0}, {"7", 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " against " + std::to_string(c.minimum));
        ConfigurationParameters configuration;
        configuration.setParameter("Group/Key", c.text);
        EXPECT_EQ("Owner: configuration value " + std::string(c.text) +
                      " of \"Group/Key\" is out of range: it must be at least " +
                      std::to_string(c.minimum) + ".",
                  refusalOf([&] { checks::getCount(configuration, "Owner", "Group/Key", c.minimum); }));
    }
}

// Exactly the available figure must pass, and the next double above it must be refused. If the
// figure is infinite, nextafter toward infinity gives infinity again, so the refusal is checked
// only for a finite figure.
TEST(ConfigurationChecksMemory, ExactlyTheAvailableMemoryIsAllocatable) {
    const double memory = checks::availableMemoryBytes();
    EXPECT_EQ("(nothing thrown)",
              refusalOf([&] { checks::requireAllocatable("Owner", "the maps", memory); }));
    if (std::isfinite(memory)) {
        const double more = std::nextafter(memory, kInfinity);
        EXPECT_EQ("Owner: the maps need " + checks::formatNumber(more) + " bytes, more than the " +
                      checks::formatNumber(memory) + " bytes of memory available to this process.",
                  refusalOf([&] { checks::requireAllocatable("Owner", "the maps", more); }));
    }
}

// 3 << 30 is 3221225472 bytes (3 GiB), and the request of 4294967296 is 2^32 bytes. Both the
// address-space limit and the data-segment limit, each on its own, must lower the available figure
// to 3 GiB. The assertion first makes sure that the figure without the limit is above 3 GiB, so
// that the limit is what decides the outcome.
TEST(ConfigurationChecksMemory, EachLimitOfTheProcessBoundsTheAvailableMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits allow";
#else
    // In a child, so that the limit ends with it; below the machine's memory, so that it counts.
    constexpr rlim_t kLimit = rlim_t{3} << 30;
    ASSERT_GT(checks::availableMemoryBytes(), static_cast<double>(kLimit));
    const std::string expected =
        "Owner: the maps need 4294967296 bytes, more than the 3221225472 bytes of memory "
        "available to this process.";
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        SCOPED_TRACE(resource == RLIMIT_AS ? "address space" : "data segment");
        // The limit is set inside the callable; going by the test's own comment,
        // refusalWithinSeconds runs it in a child process, so the lowered limit does not reach the
        // remaining tests. Here the soft and hard limits are both set to 3 GiB.
        EXPECT_EQ(expected, refusalWithinSeconds(10, [&] {
                      const rlimit limit{kLimit, kLimit};
                      setrlimit(resource, &limit);
                      checks::requireAllocatable("Owner", "the maps", 4294967296.0);
                  }));
    }
#endif
}

// Only the soft limit is lowered, and the hard limit read by getrlimit is passed back unchanged.
// An unprivileged process may set its soft limit anywhere up to the hard one. The available figure
// must follow the soft limit.
TEST(ConfigurationChecksMemory, TheSoftLimitBoundsTheAvailableMemoryBelowAHigherHardOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits allow";
#else
    // In a child, so that the limit ends with it; the hard limit stays where it was (unlimited
    // or higher), as a batch system's soft limit leaves it.
    constexpr rlim_t kSoftLimit = rlim_t{3} << 30;
    ASSERT_GT(checks::availableMemoryBytes(), static_cast<double>(kSoftLimit));
    const std::string expected =
        "Owner: the maps need 4294967296 bytes, more than the 3221225472 bytes of memory "
        "available to this process.";
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        SCOPED_TRACE(resource == RLIMIT_AS ? "address space" : "data segment");
        rlimit current;
        ASSERT_EQ(0, getrlimit(resource, &current));
        // If the hard limit were already at or below 3 GiB, it would be the one to bound the
        // figure, and the test would no longer show that the soft limit does.
        ASSERT_TRUE(current.rlim_max == RLIM_INFINITY || current.rlim_max > kSoftLimit);
        EXPECT_EQ(expected, refusalWithinSeconds(10, [&] {
                      const rlimit limit{kSoftLimit, current.rlim_max};
                      setrlimit(resource, &limit);
                      checks::requireAllocatable("Owner", "the maps", 4294967296.0);
                  }));
    }
#endif
}

}  // namespace configuration_checks_test
