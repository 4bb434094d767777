// Bridge line framing under a line limit taken from the input. A line that decodes is encoded
// again into one compact line within the same limit (or refused as too long only when its
// compact text really is), and that line decodes to the same value and encodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "adapter_protocol/framing.hpp"
#include "check.hpp"
#include "support/json/write.hpp"

namespace framing = adapter_protocol::framing;
using adapter_protocol::BridgeError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 1 + (std::size_t{data[0]} << 8 | data[1]);
  const std::string_view line = orbivel_fuzz::as_text(data + 2, size - 2);

  auto value = framing::decode_line(line, limit);
  if (!value) return 0;
  FUZZ_CHECK(!line.empty() && line.size() <= limit);
  FUZZ_CHECK(framing::decode_line(line, framing::kBridgeLineLimit));

  auto encoded = framing::encode_line(*value, limit);
  if (!encoded) {
    FUZZ_CHECK(encoded.error() == BridgeError::LimitExceeded);
    FUZZ_CHECK(support::json::to_text(*value).size() + 1 > limit);
    return 0;
  }
  FUZZ_CHECK(encoded->size() <= limit && encoded->back() == '\n');
  FUZZ_CHECK(encoded->find('\n') == encoded->size() - 1 &&
             encoded->find('\r') == std::string::npos);
  auto again = framing::decode_line(*encoded, limit);
  FUZZ_CHECK(again && *again == *value);
  auto reencoded = framing::encode_line(*again, limit);
  FUZZ_CHECK(reencoded && *reencoded == *encoded);
  return 0;
}
