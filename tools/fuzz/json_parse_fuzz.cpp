// The JSON parser and writer: whatever parses is written, and the written text parses to an
// equal value and is written again byte for byte (the compact form is canonical). The same
// input is also read with the single-line frame options, which may only refuse more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace json = support::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbivel_fuzz::as_text(data, size);
  auto value = json::parse(text);

  json::ParseOptions frame;
  frame.whitespace = json::Whitespace::no_line_feed;
  auto framed = json::parse(text, frame);
  if (framed) FUZZ_CHECK(value && *framed == *value);

  if (!value) return 0;
  std::string written;
  FUZZ_CHECK(json::write(*value, written));  // parsed strings are valid UTF-8
  auto again = json::parse(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(json::to_text(*again) == written);
  // Nothing in the compact form needs a line feed, so it reads as one frame too.
  FUZZ_CHECK(json::parse(written, frame));
  return 0;
}
