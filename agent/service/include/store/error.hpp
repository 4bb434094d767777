// The store's one failure value and the conversion of every failure the store meets into it.
//
// Whatever failed (the store's own rule, SQLite, the JSON reader, the file system), the caller
// receives only that failure's own text: no prefix, no operation name, no code. Shown to a
// person it reads "store io: <text>".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "agent_protocol_core/multi/hub/event_store.hpp"
#include "agent_protocol_core/multi/hub/store_error.hpp"
#include "support/expected.hpp"
#include "support/files/error.hpp"
#include "support/json/error.hpp"

namespace orbivel_agent::store {

using StoreError = agent_protocol_core::multi::hub::StoreError;

template <typename T>
using StoreResult = support::Expected<T, StoreError>;

// The conversion: the failure's text, unchanged. It never fails.
StoreError to_store_error(std::string_view message);
StoreError to_store_error(const support::json::Error& error);
StoreError to_store_error(const support::files::Error& error);
StoreError to_store_error(const std::error_code& error);

// The operating system's description of an errno value.
StoreError system_error(int code);

inline support::Unexpected<StoreError> fail(std::string_view message) {
  return support::unexpected(to_store_error(message));
}

}  // namespace orbivel_agent::store
