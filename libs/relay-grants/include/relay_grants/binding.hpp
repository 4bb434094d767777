// The hosted service's description of one relay route, as the relay's stream-open message and
// ticket replies carry it. Only read, never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/encoding/uuid.hpp"
#include "support/expected.hpp"
#include "support/json/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_relay_grants {

struct Binding {
  support::encoding::Uuid route_id;
  support::encoding::Uuid computer_id;
  support::encoding::Uuid registration_epoch;
  std::string fingerprint;  // the agent's certificate fingerprint, carried as given
  std::optional<support::encoding::Uuid> grant_id;  // missing or null: no grant
  std::int64_t expires_at = 0;                      // milliseconds since the Unix epoch

  bool operator==(const Binding&) const = default;
};

// From JSON text: a key given twice is refused ("duplicate field `route_id`").
support::Expected<Binding, support::json::Error> read_binding(std::string_view text);
// From a value already parsed as part of a larger reply.
support::Expected<Binding, support::json::Error> read_binding_value(
    const support::json::Value& value);

}  // namespace orbivel_relay_grants
