/*
 * Talks to an adapter process over its standard streams, one JSON message per line. A detached
 * reader hands replies to the requests waiting for them and passes messages with a method to
 * observers and subscribers, while a second coroutine drains stderr. Writers share one permit, so
 * frames do not mix. Reader and client share a Transport: the end of the output or an incomplete
 * write fails it, and from then on the client counts as closed.
 */
#include "harness/bridge_client.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "harness/child_process.hpp"
#include "harness/diagnostics.hpp"
#include "harness/line_splitter.hpp"
#include "harness/transport.hpp"
#include "harness/wire.hpp"
#include "support/async/timeout.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_agent::harness {
namespace asio = boost::asio;
namespace json = support::json;
using support::unexpected;

namespace {

using Transport = BridgeClient::Transport;

// Routes one decoded line. False when reading must stop (the line is not UTF-8).
bool route_line(Transport& transport, std::string_view line, std::size_t limit) {
  // An overlong line is dropped and reading goes on, so one bad line does not cost the connection.
  // Lines that do not decode as frames are skipped in the same way below.
  if (line.size() > limit) return true;
  if (!support::encoding::is_valid_utf8(line)) return false;
  auto decoded = decode_frame(line, limit);
  if (!decoded) return true;
  json::Value& message = *decoded;
  const json::Value* id = message.find("id");
  // Tested before the id is used: a request from the adapter carries both a method and an id, and
  // must not be taken for a reply to one of ours.
  if (message.find("method") != nullptr) {
    // Observers come first because the next statement moves the message away. Subscribers then
    // share one immutable copy.
    transport.tell_observers(message);
    transport.notifications.send(std::make_shared<const json::Value>(std::move(message)));
    return true;
  }
  if (id == nullptr) return true;
  // Our ids are strings; a reply with any other id cannot be ours.
  const std::string key = id->if_string() ? *id->if_string() : std::string();
  if (const json::Value* error = message.find("error")) {
    const json::Value* text = error->find("message");
    transport.deliver(key, unexpected(text && text->is_string() ? *text->if_string()
                                                                : std::string("adapter error")));
    return true;
  }
  json::Object& members = *message.if_object();  // an object, since it has an id
  auto result = members.find("result");
  // A reply without a result still succeeds, with a null value: {"id":"7"} completes request "7"
  // with null.
  transport.deliver(key, result == members.end() ? json::Value() : std::move(result->second));
  return true;
}

// The coroutine is detached and can outlive the client, so it shares ownership of the transport
// and holds its own copy of the settings.
asio::awaitable<void> read_output(std::shared_ptr<Transport> transport, BridgeClient::Stream output,
                                  HarnessSettings settings) {
  LineSplitter lines(settings.line_limit + 1);  // room for the CR before the LF
  std::vector<char> buffer(settings.stdout_buffer);
  bool readable = true;
  for (;;) {
    auto [ec, n] =
        co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Only a regular end of the output leaves the buffered remainder usable. After any other
      // error it may be a line cut short, so it is not routed.
      readable = ec == asio::error::eof;
      break;
    }
    const bool go_on = lines.feed(std::string_view(buffer.data(), n), [&](std::string_view line) {
      return route_line(*transport, line, settings.line_limit);
    });
    if (!go_on) {
      readable = false;
      break;
    }
  }
  // A last line without LF is still a line.
  if (readable) {
    if (auto last = lines.finish()) route_line(*transport, *last, settings.line_limit);
  }
  // Each way out of the loop arrives here, so even a clean end of the output closes the client.
  transport->fail();
}

// Reads on even without a recorder: an adapter whose stderr pipe filled up would block in its own
// writes.
asio::awaitable<void> drain_stderr(BridgeClient::Stream errors,
                                   std::shared_ptr<BridgeDiagnostics> recorder, std::uint32_t pid,
                                   HarnessSettings settings) {
  LineSplitter lines(settings.stderr_line_limit);
  std::vector<char> chunk(settings.stderr_chunk);
  for (;;) {
    auto [ec, n] =
        co_await errors.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    lines.feed(std::string_view(chunk.data(), n), [&](std::string_view line) {
      if (recorder) recorder->adapter_stderr_line(line, pid);
      return true;
    });
  }
  // The end of stderr, or a read error on it, is what gets reported as the exit; the process
  // itself is not asked.
  if (recorder) recorder->adapter_exited(pid);
}

// Fails the transport unless the frame was written whole: a write abandoned or timed out
// half-way may have left part of a line with the adapter.
class FrameWrite {
 public:
  explicit FrameWrite(BridgeClient& client) : client_(client) {}
  ~FrameWrite() {
    if (!completed_) client_.fail_transport();
  }
  void complete() { completed_ = true; }

 private:
  BridgeClient& client_;
  bool completed_ = false;
};

}  // namespace

BridgeClient::BridgeClient(Stream input, std::shared_ptr<Transport> transport,
                           const HarnessSettings& settings)
    : settings_(settings), transport_(std::move(transport)), input_(std::move(input)) {
  // Writes are tried at once and finished asynchronously (see write_frame): a write must then
  // take what the pipe has room for and never block.
  boost::system::error_code ignored;
  input_.non_blocking(true, ignored);
}

BridgeClient::~BridgeClient() {
  // The adapter sees the end of its input; a child still running is killed by its handle.
  boost::system::error_code ignored;
  input_.close(ignored);
}

std::shared_ptr<BridgeClient> BridgeClient::connect(Stream output, Stream input,
                                                    const HarnessSettings& settings) {
  auto transport = std::make_shared<Transport>(settings.notification_capacity);
  // Fetched in a statement of its own because the next one moves the stream into the coroutine.
  auto executor = output.get_executor();
  asio::co_spawn(executor, read_output(transport, std::move(output), settings), asio::detached);
  // The client must be owned by a shared_ptr, since write_frame and the shutdown call
  // shared_from_this.
  return std::shared_ptr<BridgeClient>(new BridgeClient(std::move(input), transport, settings));
}

support::Expected<std::shared_ptr<BridgeClient>, Error> BridgeClient::spawn_with_environment(
    const asio::any_io_executor& executor, const AdapterConfig& config,
    const Environment& environment, const HarnessSettings& settings) {
  std::vector<std::pair<std::string, std::string>> overrides(environment.begin(),
                                                             environment.end());
  SpawnOptions options;
  options.program = config.program;
  options.args = config.args;
  options.working_directory = config.working_directory;
  options.reaper = executor;
  options.environment = inherited_environment(overrides, {"R_DEBUG_ADDRESS"});
  // Added only when the config has a debug address; otherwise nothing is appended here.
  if (config.debug_address)
    options.environment.push_back("R_DEBUG_ADDRESS=" + *config.debug_address);

  auto spawned = spawn_child(options);
  if (!spawned) {
    return unexpected(
        fmt::format("failed to spawn {}: {}", config.program, spawned.error().message));
  }
  // Read now because the process handle moves into the client further down, while the stderr
  // reader needs the pid before that.
  const auto pid = static_cast<std::uint32_t>(spawned->process->pid());
  asio::co_spawn(executor,
                 drain_stderr(Stream(executor, spawned->stderr_read.release()), config.diagnostics,
                              pid, settings),
                 asio::detached);
  auto client = connect(Stream(executor, spawned->stdout_read.release()),
                        Stream(executor, spawned->stdin_write.release()), settings);
  client->pid_ = pid;
  {
    support::MutexLock lock(client->child_mutex_);
    client->child_ = std::move(spawned->process);
  }
  if (config.diagnostics) client->attach_diagnostics(config.diagnostics);
  return client;
}

// The path for a writer that found the permit taken. The transport may have failed during the
// wait, so it is tested again before any byte goes out.
asio::awaitable<bool> BridgeClient::write_locked(std::string frame) {
  auto permit = co_await write_permit_.lock();
  if (!permit || is_closed()) co_return false;
  co_return co_await write_rest(frame, 0);
}

// The frame is taken by reference, so the caller has to keep it alive until this finishes. With
// 4096 of 5000 bytes already written, the remaining 904 are sent.
asio::awaitable<bool> BridgeClient::write_rest(const std::string& frame, std::size_t written) {
  FrameWrite guard(*this);
  auto [ec, n] = co_await asio::async_write(
      input_, asio::buffer(frame.data() + written, frame.size() - written),
      asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return false;  // the guard fails the transport before the permit goes
  guard.complete();
  co_return true;
}

asio::awaitable<support::Expected<void, Error>> BridgeClient::write_frame(std::string frame) {
  // Keeps the client, and with it the stream and the permit, alive while the coroutine is
  // suspended.
  auto self = shared_from_this();
  // A line mostly fits in the pipe at once: written here, with no timer and no other task;
  // only what the pipe cannot take now is waited for, within the limit.
  if (auto permit = write_permit_.try_lock()) {
    if (is_closed()) {
      fail_transport();
      co_return unexpected(std::string(kWriteFailed));
    }
    boost::system::error_code ec;
    const std::size_t n = input_.write_some(asio::buffer(frame), ec);
    if (!ec && n == frame.size()) co_return support::Expected<void, Error>();
    // A full pipe is no failure, only a reason to wait. Any other error ends the transport,
    // because the adapter can no longer be reached.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      fail_transport();
      co_return unexpected(std::string(kWriteFailed));
    }
    // If the pipe took 60 of 100 bytes, the rest starts at offset 60; if it would block, nothing
    // went out and the start is 0. The permit stays held meanwhile, so no other frame can land
    // between the two parts.
    const std::size_t started = ec ? 0 : n;
    auto rest =
        co_await support::async::with_timeout(write_rest(frame, started), settings_.write_limit);
    if (!rest || !*rest) {
      fail_transport();
      co_return unexpected(std::string(kWriteFailed));
    }
    co_return support::Expected<void, Error>();
  }
  // The limit covers the wait for the permit as well as the write.
  auto written =
      co_await support::async::with_timeout(write_locked(std::move(frame)), settings_.write_limit);
  // The outer layer is empty on a timeout, and the inner false means a failed write. Both fail the
  // transport, even if this frame was still waiting for its turn.
  if (!written || !*written) {
    fail_transport();
    co_return unexpected(std::string(kWriteFailed));
  }
  co_return support::Expected<void, Error>();
}

void BridgeClient::fail_transport() {
  transport_->fail();
}

bool BridgeClient::is_closed() const {
  return transport_->failed.load();
}

void BridgeClient::attach_diagnostics(std::shared_ptr<BridgeDiagnostics> recorder) {
  support::MutexLock lock(diagnostics_mutex_);
  diagnostics_ = std::move(recorder);
}

// Hands out a shared pointer, so the recorder stays alive for the caller even if another is
// attached after the lock is released.
std::shared_ptr<BridgeDiagnostics> BridgeClient::diagnostics() const {
  support::MutexLock lock(diagnostics_mutex_);
  return diagnostics_;
}

// True for the first claim of an id and false for a repeat, so of several listeners that see one
// adapter request only one answers it.
bool BridgeClient::claim_adapter_request(std::string_view id) {
  constexpr std::size_t kRemembered = 1024;
  support::MutexLock lock(claims_mutex_);
  if (!claimed_.emplace(id).second) return false;
  claim_order_.emplace_back(id);
  // Bounds the memory: the 1025th id pushes out the oldest, which could then be claimed again. The
  // set and the queue must change together, or ids would stay in the set for good.
  if (claim_order_.size() > kRemembered) {
    claimed_.erase(claim_order_.front());
    claim_order_.pop_front();
  }
  return true;
}

support::async::BroadcastReceiver<Notification> BridgeClient::subscribe() const {
  return transport_->notifications.subscribe();
}

void BridgeClient::observe(Observer observer) {
  transport_->add_observer(std::move(observer));
}

std::uint64_t BridgeClient::notifications_sent() const {
  return transport_->notifications.sent();
}

support::async::WatchReceiver<bool> BridgeClient::closed_watch() const {
  return transport_->closed.subscribe();
}

asio::awaitable<void> BridgeClient::shutdown() {
  co_await shutdown_with_timeout(settings_.shutdown_limit);
}

asio::awaitable<void> BridgeClient::shutdown_with_timeout(
    std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  auto reply = co_await support::async::with_timeout(request("shutdown", json::Object{}), limit);
  // The outer layer tells whether a reply came in time, the inner one whether it was a success.
  // Both are needed before the adapter is trusted to exit by itself.
  const bool acknowledged = reply.has_value() && reply->has_value();
  std::unique_ptr<ChildProcess> child;
  {
    support::MutexLock lock(child_mutex_);
    // Taken out under the lock, so a second shutdown finds no child and does not wait for it or
    // kill it again. The lock is released before the waits below, which suspend.
    child = std::move(child_);
  }
  if (child) {
    bool exited = false;
    if (acknowledged)
      exited = (co_await support::async::with_timeout(child->wait(), limit)).has_value();
    // Without an acknowledgement the child is killed at once. With one it gets the limit a second
    // time: at 5 seconds, up to 10 can pass before the kill. The wait after the kill has no limit.
    if (!exited) {
      child->kill();
      (void)co_await child->wait();
    }
  }
  fail_transport();
}

}  // namespace orbivel_agent::harness
