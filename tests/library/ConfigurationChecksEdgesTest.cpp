// The configuration checks where a refusal could name the wrong figure: a count far below its
// minimum names the minimum, not a figure made from the value; and the memory available is
// bounded by the limit in force (the soft one), whatever the hard limit allows.
#include "ConfigurationChecks.h"
#include "ConfigurationParameters.h"
#include "RefusalSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>

namespace configuration_checks_edges_test {

namespace checks = ConfigurationChecks;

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
        ASSERT_TRUE(current.rlim_max == RLIM_INFINITY || current.rlim_max > kSoftLimit);
        EXPECT_EQ(expected, refusalWithinSeconds(10, [&] {
                      const rlimit limit{kSoftLimit, current.rlim_max};
                      setrlimit(resource, &limit);
                      checks::requireAllocatable("Owner", "the maps", 4294967296.0);
                  }));
    }
#endif
}

}  // namespace configuration_checks_edges_test
