// The reuse probe: proves that the agent answering at a published address presents the
// published certificate and admits the published token, by the agent protocol's own hello.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "data_directory/error.hpp"
#include "net/pairing_info.hpp"
#include "support/expected.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::instance {

// How far a probe got, shared with the caller, which reads it after the probe has ended or has
// been abandoned at one of its waits.
class StageCell {
 public:
  explicit StageCell(std::string_view stage = "record") : stage_(stage) {}
  void set(std::string_view stage) {
    support::MutexLock lock(mutex_);
    stage_ = stage;
  }
  std::string_view get() const {
    support::MutexLock lock(mutex_);
    return stage_;
  }

 private:
  mutable support::Mutex mutex_;  // a leaf lock (support/lock_order.hpp)
  // Always one of the constant stage words.
  std::string_view stage_ SUPPORT_GUARDED_BY(mutex_);
};

// Connects to `target.addr` (a numeric IP and port, neither unspecified), runs TLS trusting
// only `target.cert_pem` for the name "localhost", opens "wss://<addr>/", sends a hello of
// client kind "desktop-discovery" with `target.token`, and waits for a Welcome of this protocol
// version; then closes. Entering each step it writes "tcp", "tls", "websocket" or
// "authentication" into `stage`.
//
// Success, or why not (the error's message): "invalid_address", "invalid_trust_record", "invalid_certificate",
// "connection_failed", "invalid_server_name", "handshake_failed", "encoding_failed",
// "write_failed", "read_failed", "closed_before_welcome", "invalid_response", "rejected",
// "incompatible_protocol". It has no time limit of its own: the caller bounds it and cancels it,
// which closes its connection. Logs nothing.
boost::asio::awaitable<support::Expected<void, Error>> authenticate_probe(
    net::PairingInfo target, StageCell& stage);

}  // namespace orbivel_agent::instance
