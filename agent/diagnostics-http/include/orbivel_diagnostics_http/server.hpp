// The diagnostics endpoint server: the recorder served read-only over HTTP/1.1 on loopback.
//
// `start` binds a loopback address only (any other address is refused before a socket is
// opened) and runs the server on its own thread, "orbivel-debug-http", with a private runtime
// of 2 worker threads, so that however many clients connect the agent gains a fixed, small
// number of threads and its own runtime never serves diagnostics. Everything a client can hold
// is bounded: 64 connections at a time (counted from the accept), 2 s and 16,384 bytes for the
// first request's header block, and 5 s without progress in either direction. Errors inside
// the endpoint are never printed; clients only see closed connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "diagnostics/kinds.hpp"
#include "diagnostics/recorder.hpp"
#include "diagnostics/socket_address.hpp"
#include "support/error.hpp"

namespace orbivel_diagnostics_http {

// Every bound of the endpoint, with the system's values; tests shorten the times.
struct Settings {
  std::size_t max_connections = 64;
  std::chrono::milliseconds header_timeout{2000};  // for the first request of a connection
  std::size_t max_header_bytes = 16384;
  std::chrono::milliseconds idle_timeout{5000};   // no bytes in, or no write progress
  std::chrono::milliseconds start_timeout{5000};  // for the server thread to report
  std::chrono::milliseconds accept_retry_delay{1000};
  unsigned worker_threads = 2;  // a runtime without workers cannot be built
  // Requests after the first one on a connection, and request bodies, which the API never
  // reads, are bounded only by these parser limits.
  std::size_t max_later_header_bytes = 65536;
  std::size_t max_body_bytes = 65536;
};

namespace detail {
struct ServerCore;
}

// The running endpoint. Dropping it asks the server to stop and returns at once: no new
// connection is served, requests being answered still complete, idle connections are closed.
class DebugServer {
 public:
  DebugServer(DebugServer&&) noexcept;
  DebugServer& operator=(DebugServer&&) noexcept;
  ~DebugServer();

  // "http://" + the bound address in its standard text form + "/debug/v1".
  std::string base_url() const;
  const diagnostics::SocketAddress& address() const { return address_; }
  // Ready once the server thread has ended (its runtime shut down, the listener closed).
  std::shared_future<void> finished() const;

 private:
  friend support::Result<DebugServer> start(std::string_view, diagnostics::Component,
                                            std::string_view, diagnostics::Recorder,
                                            const Settings&);
  DebugServer(std::shared_ptr<detail::ServerCore> core, diagnostics::SocketAddress address);

  std::shared_ptr<detail::ServerCore> core_;  // null once moved from
  diagnostics::SocketAddress address_;
};

// Checks and binds the address, then starts the server thread and waits up to 5 s for it.
// Error texts: those of `parse_loopback_address`, "could not bind debug HTTP listener",
// "could not configure debug HTTP listener", "could not read debug HTTP listener address",
// "could not represent debug HTTP listener address", "could not initialize debug HTTP
// listener", "could not start dedicated debug HTTP runtime".
support::Result<DebugServer> start(std::string_view address, diagnostics::Component component,
                                   std::string_view version, diagnostics::Recorder recorder,
                                   const Settings& settings = {});

}  // namespace orbivel_diagnostics_http
