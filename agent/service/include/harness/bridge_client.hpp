// The agent's end of one running adapter: newline-delimited JSON-RPC over the child's standard
// streams.
//
// A reader task on the adapter's standard output hands each reply to the request waiting for
// it and broadcasts everything else (notifications and adapter-to-agent requests). Outgoing
// lines go through one writer at a time, each within the write limit; a write that fails or
// runs out of time fails the whole transport, which wakes every waiting request. Once closed, a
// client stays closed.
//
// The reader task and the standard-error drain hold only the shared transport state, never the
// client: dropping the last reference closes the adapter's standard input and kills a child
// still running, while the two tasks run on until the child's streams end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "adapter_protocol/wire.hpp"
#include "data_directory/error.hpp"
#include "harness/config.hpp"
#include "harness/settings.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/lock.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::harness {

class BridgeDiagnostics;
class ChildProcess;

// A message from the adapter that has a "method": shared, since every subscriber sees it.
using Notification = std::shared_ptr<const support::json::Value>;
// What a request receives: the reply's result, or its error text.
using Reply = support::Expected<support::json::Value, Error>;

inline constexpr std::string_view kConnectionClosed = "adapter connection closed";
inline constexpr std::string_view kWriteFailed = "adapter write failed or timed out";

class BridgeClient : public std::enable_shared_from_this<BridgeClient> {
 public:
  using Stream = boost::asio::posix::stream_descriptor;

  // A client on any pair of streams: `output` is what the adapter writes, `input` what it reads.
  static std::shared_ptr<BridgeClient> connect(Stream output, Stream input,
                                               const HarnessSettings& settings = {});

  // Starts the adapter: the agent's environment plus `environment`, R_DEBUG_ADDRESS only from
  // the configuration's debug address. Fails with "failed to spawn {program}: {error}".
  static support::Expected<std::shared_ptr<BridgeClient>, Error> spawn_with_environment(
      const boost::asio::any_io_executor& executor, const AdapterConfig& config,
      const Environment& environment, const HarnessSettings& settings = {});

  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;
  ~BridgeClient();

  // Writes one encoded line (its LF included) whole; kWriteFailed on any failure or after the
  // write limit, and the transport is failed then.
  boost::asio::awaitable<support::Expected<void, Error>> write_frame(std::string frame);

  // Closes the transport and fails every waiting request with kConnectionClosed. Idempotent;
  // any thread. The child is left alone.
  void fail_transport();
  bool is_closed() const;

  // Requests and responses. Request ids are decimal strings from "1", never reused. The wait
  // for the reply has no limit of its own; a caller that abandons it drops its pending entry.
  // `dispatched`, when given, turns true once the whole request line was written.
  boost::asio::awaitable<Reply> request(std::string method, support::json::Value params);
  boost::asio::awaitable<Reply> request_dispatched(
      std::string method, support::json::Value params,
      std::optional<support::async::WatchSender<bool>> dispatched);
  boost::asio::awaitable<support::Expected<void, Error>> respond(std::string id,
                                                                 support::json::Value answer);
  boost::asio::awaitable<support::Expected<void, Error>> respond_error(std::string id,
                                                                       std::int32_t code,
                                                                       std::string message);

  // The handshake: "initialize" with protocol {2,2}, grammar {1,1}, the client's name and
  // version and the host capabilities; the result is accepted when the adapter speaks
  // protocol 2 and grammar 1.
  boost::asio::awaitable<support::Expected<adapter_protocol::wire::InitializeResult, Error>>
  initialize(std::string client_name, std::string client_version);

  // Asks the adapter to stop, then makes sure it does: "shutdown" within the limit, the exit
  // within the limit again, else SIGKILL; the transport is failed at the end. A second call
  // sends nothing and only fails the transport again.
  boost::asio::awaitable<void> shutdown();
  boost::asio::awaitable<void> shutdown_with_timeout(std::chrono::steady_clock::duration limit);

  void attach_diagnostics(std::shared_ptr<BridgeDiagnostics> recorder);

  // True for the first caller only, per request id of the adapter: every subscriber sees each
  // adapter request, and one the agent cannot serve must still be answered once, however many
  // session runtimes share the adapter. The most recent ids are remembered.
  bool claim_adapter_request(std::string_view id);

  // Messages with a "method" from now on (none are replayed), and the closed flag.
  support::async::BroadcastReceiver<Notification> subscribe() const;
  // Called on the reader's thread with every message that has a "method", from now on, just
  // before it is broadcast: what the reader routes after it waits for the call, so the order is
  // the adapter's. For work that must not wait for a subscriber's turn (a live frame); it must
  // not block. Answering false takes the observer away.
  using Observer = std::function<bool(const support::json::Value& message)>;
  void observe(Observer observer);
  support::async::WatchReceiver<bool> closed_watch() const;
  // How many messages were broadcast so far: a subscriber whose position has reached it has
  // seen everything the adapter said before the moment of the call.
  std::uint64_t notifications_sent() const;

  // The child's process id; 0 for a client made with `connect`.
  std::uint32_t pid() const { return pid_; }
  const HarnessSettings& settings() const { return settings_; }

  struct Transport;

 private:
  BridgeClient(Stream input, std::shared_ptr<Transport> transport, const HarnessSettings& settings);
  boost::asio::awaitable<bool> write_locked(std::string frame);
  // Writes `frame` from byte `written` on; the caller holds the write permit.
  boost::asio::awaitable<bool> write_rest(const std::string& frame, std::size_t written);
  std::shared_ptr<BridgeDiagnostics> diagnostics() const;

  HarnessSettings settings_;
  std::shared_ptr<Transport> transport_;
  Stream input_;
  support::async::AsyncLock write_permit_;
  std::atomic<std::uint64_t> next_id_{1};
  std::uint32_t pid_ = 0;

  // Leaf locks (support/lock_order.hpp).
  mutable support::Mutex child_mutex_;
  std::unique_ptr<ChildProcess> child_ SUPPORT_GUARDED_BY(child_mutex_);
  mutable support::Mutex diagnostics_mutex_;
  std::shared_ptr<BridgeDiagnostics> diagnostics_ SUPPORT_GUARDED_BY(diagnostics_mutex_);
  support::Mutex claims_mutex_;
  std::deque<std::string> claim_order_ SUPPORT_GUARDED_BY(claims_mutex_);
  std::unordered_set<std::string> claimed_ SUPPORT_GUARDED_BY(claims_mutex_);
};

}  // namespace orbivel_agent::harness
