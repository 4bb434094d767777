#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "diagnostics/identifier.hpp"
#include "diagnostics/timestamp.hpp"

namespace diagnostics {
namespace {

TEST(SafeIdentifier, AdmitsOnlyShortTokensWithoutRefusedWords) {
  struct Case {
    std::string text;
    bool safe;
  };
  const Case cases[] = {
      {"Session_1", true},
      {"turn-7.a", true},
      {"Session-A", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"x\xc3\xa9", false},
      {"errorCount", false},
      {"PROFILE", false},
      {"Token-1", false},
      {"my_path", false},
      {"WorkSpace9", false},
      {"http-headers", false},
  };
  for (const auto& c : cases) {
    const auto result = safe_identifier(c.text);
    EXPECT_EQ(result.has_value(), c.safe) << c.text;
    if (result) {
      EXPECT_EQ(*result, c.text) << "letter case must be kept";
    }
  }
}

TEST(Timestamp, FormatsCivilUtcTimeWithTruncatedMilliseconds) {
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {1797232376, 123999999, "2026-12-14T07:12:56.123Z"},
      {951782400, 1000000, "2000-02-29T00:00:00.001Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999Z"},
      {253402300800, 0, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.seconds, c.nanos), c.text);
}

TEST(Timestamp, NowHasTheDiagnosticsForm) {
  EXPECT_TRUE(std::regex_match(utc_timestamp_now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

}  // namespace
}  // namespace diagnostics
