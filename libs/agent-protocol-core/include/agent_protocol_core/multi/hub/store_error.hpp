// The one failure value of the session store.
#pragma once

#include <string>

namespace agent_protocol_core::multi::hub {

// A failure of the store, always of kind Io, carrying the store's (or the database's) message
// as is. Clients see it only behind "store io: " in a failed history query.
struct StoreError {
  std::string message;
  bool operator==(const StoreError&) const = default;
};

inline StoreError store_io(std::string message) {
  return StoreError{std::move(message)};
}

// "store io: {message}".
std::string display(const StoreError& error);

// `Io("...")` with the message quoted and escaped, for logs and test failures.
std::string debug(const StoreError& error);

}  // namespace agent_protocol_core::multi::hub
