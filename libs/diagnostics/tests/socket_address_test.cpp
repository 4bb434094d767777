/*
 * Runs parse_loopback_address over a table of texts and checks the outcome of each. A row names
 * either the exact error expected or the canonical text that the parsed address must print back.
 * One loop serves both kinds of row, so a new rule needs only a new row.
 */
#include <gtest/gtest.h>

#include "diagnostics/socket_address.hpp"

namespace diagnostics {
namespace {

constexpr const char* kNotNumeric = "debug address must be a numeric IP:PORT socket address";
constexpr const char* kNotLoopback = "debug address must use a loopback IP address";

TEST(LoopbackAddress, AcceptsOnlyNumericLoopbackSocketAddresses) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    // Read only when error is null, so the refused rows leave it null.
    const char* canonical;
  };
  // Leading zeros pass in the port, where 009000 becomes 9000, but not in an IPv4 part, where 01
  // is refused.
  const Case cases[] = {
      {"127.0.0.1:0", nullptr, "127.0.0.1:0"},
      {"127.1.2.3:9000", nullptr, "127.1.2.3:9000"},
      {"[::1]:9000", nullptr, "[::1]:9000"},
      {"[0:0:0:0:0:0:0:1]:9000", nullptr, "[::1]:9000"},
      {"127.0.0.1:009000", nullptr, "127.0.0.1:9000"},
      {"localhost:9000", kNotNumeric, nullptr},
      {"127.0.0.1", kNotNumeric, nullptr},
      {"::1:9000", kNotNumeric, nullptr},
      {"127.0.0.1:65536", kNotNumeric, nullptr},
      {"127.0.0.1:-1", kNotNumeric, nullptr},
      {"127.0.0.1:+80", kNotNumeric, nullptr},
      {"127.0.0.1: 80", kNotNumeric, nullptr},
      {"127.0.0.01:80", kNotNumeric, nullptr},
      {"[::1%lo]:80", kNotNumeric, nullptr},
      {"", kNotNumeric, nullptr},
      {"10.0.0.1:9000", kNotLoopback, nullptr},
      {"0.0.0.0:9000", kNotLoopback, nullptr},
      {"[::]:9000", kNotLoopback, nullptr},
      {"[::ffff:127.0.0.1]:9000", kNotLoopback, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = parse_loopback_address(c.text);
    if (c.error) {
      // The assertion ends the test here, so error() is not called on a result that holds a value.
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
      EXPECT_EQ(result->to_string(), c.canonical);
    }
  }
}

}  // namespace
}  // namespace diagnostics
