// The services the hub calls besides the store: the access check of a connection and the
// transport's waker.
//
// Both are shared, thread-safe objects. The hub calls them with none of its locks held (the
// waker excepted during a command the hub serves itself, when the lifecycle-pending lock is
// held), so each of them may call back into the hub.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent_protocol_contracts/rpc/requests.hpp"

namespace agent_protocol_core::multi::hub {

// Decides whether a Hello token admits a connection, and whether an admitted credential is
// still good. It reports no errors: a token it cannot read, a device id it does not accept or
// a revoked grant give no credential, or false.
class ConnectionAuthorizer {
 public:
  virtual ~ConnectionAuthorizer() = default;

  // The credential id the token proves for that device id at this moment, or nothing. The hub
  // only stores credential ids and compares them byte for byte.
  virtual std::optional<std::string> authorize(std::string_view device_id,
                                               std::string_view token) = 0;

  // Whether the credential is still admitted; false from the first call after a revocation.
  virtual bool is_current(std::string_view credential_id) = 0;
};

// Tells the transport that a connection has envelopes waiting; the transport then drains them
// with SessionHub::take_outbound. The session id is that of the queued envelope, empty for
// envelopes that concern the whole agent. Called after the envelope is queued, with the
// outbound lock released; it may call SessionHub::is_authenticated.
class Waker {
 public:
  virtual ~Waker() = default;

  virtual void wake(std::string_view connection_key, std::string_view session_id) = 0;
};

}  // namespace agent_protocol_core::multi::hub
