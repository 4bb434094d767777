// The gateway's control messages and the time left on a binding.
#include <chrono>
#include <limits>

#include "relay/connector.hpp"
#include "support/json/parse.hpp"

namespace orbivel_agent::relay {
namespace {

namespace json = support::json;

// Builds the error for an absent key; the name is quoted in backticks, as in "missing field
// `kind`".
support::Unexpected<Error> missing(std::string_view key) {
  return support::unexpected(Error("missing field `" + std::string(key) + "`"));
}

}  // namespace

// Reads one announcement and stops at the first problem. The presence of all three keys is checked
// before any value's type, so {"kind": 5} reports the missing stream_key and not the wrong type.
// Other keys are ignored.
support::Expected<Open, Error> read_open(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return support::unexpected(Error(value.error().message()));
  if (!value->if_object()) {
    return support::unexpected(
        Error("invalid type: " + json::describe(*value) + ", expected struct Open"));
  }
  const json::Value* kind = value->find("kind");
  const json::Value* key = value->find("stream_key");
  const json::Value* binding = value->find("binding");
  if (!kind) return missing("kind");
  if (!key) return missing("stream_key");
  if (!binding) return missing("binding");

  Open open;
  const std::string* kind_text = kind->if_string();
  if (!kind_text) {
    return support::unexpected(
        Error("invalid type: " + json::describe(*kind) + ", expected enum Kind"));
  }
  if (*kind_text == "session") {
    open.kind = Kind::session;
  } else if (*kind_text == "attachment") {
    open.kind = Kind::attachment;
  } else {
    return support::unexpected(
        Error("unknown variant `" + *kind_text + "`, expected `session` or `attachment`"));
  }
  if (!key->if_string()) {
    return support::unexpected(
        Error("invalid type: " + json::describe(*key) + ", expected a string"));
  }
  open.stream_key = *key->if_string();
  auto read = orbivel_relay_grants::read_binding_value(*binding);
  if (!read) return support::unexpected(Error(read.error().message()));
  open.binding = std::move(*read);
  return open;
}

// Takes milliseconds since the Unix epoch and returns the time left, or zero once expired: an
// expiry of 1000 read at 400 gives 600 ms.
std::chrono::nanoseconds remaining(std::int64_t expires_at) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0.
  const std::int64_t now = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  std::int64_t left = 0;
  // With now at least 0, a very negative expiry can overflow the subtraction, and it counts as
  // expired.
  if (__builtin_sub_overflow(expires_at, now, &left)) {
    left = expires_at < 0 ? 0 : std::numeric_limits<std::int64_t>::max();
  }
  if (left <= 0) return std::chrono::nanoseconds::zero();
  // Saturate rather than overflow the nanosecond count for a far-off expiry.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // The cap is 9,223,372,036,854 ms, about 292 years, the most whole milliseconds that fit in
  // 64-bit nanoseconds.
  return std::chrono::milliseconds(std::min(left, kLongest));
}

}  // namespace orbivel_agent::relay
