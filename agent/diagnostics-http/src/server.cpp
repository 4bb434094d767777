// The endpoint's accept task, connection tasks and HTTP/1.1 handling: the one translation unit
// that uses Asio coroutines and Beast's parser.
#include "orbivel_diagnostics_http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/timestamp.hpp"
#include "orbivel_diagnostics_http/api.hpp"
#include "support/files/unique_fd.hpp"
#include "support/mutex.hpp"

namespace orbivel_diagnostics_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Errors come back as the first tuple element instead of being thrown. This also matters for the
// || operator below: a failed read counts as a completed branch and ends the wait, where a thrown
// error would leave it waiting for the timer.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

// Bytes that arrived but are not read yet are the start of a request: at stop such a
// connection is not idle, it only has not read them yet.
inline bool bytes_waiting(tcp::socket& socket) {
  beast::error_code error;
  return socket.available(error) > 0 && !error;
}

// What the stop request needs to reach a connection: its socket, on its strand.
struct ConnectionEntry {
  tcp::socket* socket = nullptr;
  // Busy while a request is being read or answered; every other connection is closed at stop.
  bool busy = false;
};

// State shared by the accept loop, the connections and the DebugServer handle. Declaration order
// matters: permits is initialised from settings, acceptor needs io to exist first and to outlive
// it, and finished_future is taken from finished.
struct ServerCore {
  ServerCore(Settings s, ApiState state) : settings(s), api(std::move(state)) {}

  const Settings settings;
  const ApiState api;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<std::size_t> permits{settings.max_connections};
  std::atomic<bool> stopping{false};

  // A leaf lock (support/lock_order.hpp); it also guards each listed entry's `busy`.
  support::Mutex connections_mutex;
  std::list<ConnectionEntry*> connections SUPPORT_GUARDED_BY(connections_mutex);

  std::promise<void> finished;
  std::shared_future<void> finished_future = finished.get_future().share();

  // Takes one permit without blocking. A failed exchange reloads available, so the loop tests for
  // zero again before each attempt; a plain decrement could wrap the unsigned count when two
  // callers race for the last permit.
  bool try_take_permit() {
    std::size_t available = permits.load();
    while (available > 0) {
      if (permits.compare_exchange_weak(available, available - 1)) return true;
    }
    return false;
  }

  // Also the effect of dropping the stop sender: sets the flag first, so a server thread that
  // has not started its runtime yet stops as soon as it does.
  void request_stop() {
    // Only the first call does the work, so the destructor, move assignment and a failed start may
    // each call this.
    if (stopping.exchange(true)) return;
    asio::post(io, [this] {
      beast::error_code ignored;
      // Closing the acceptor completes a pending accept with an error; accept_loop then sees the
      // flag and leaves.
      acceptor.close(ignored);
      support::MutexLock lock(connections_mutex);
      for (ConnectionEntry* entry : connections) {
        // Reading entry->socket is valid here because an entry is unlisted under this same mutex
        // before it dies. The check itself is posted to the connection's strand so that it cannot
        // run alongside that connection's own socket calls. The post never runs the handler
        // inline, so the handler's lock does not meet the one held here.
        asio::post(entry->socket->get_executor(), [this, entry] {
          // The entry may have ended meanwhile; look it up again on its strand.
          support::MutexLock again(connections_mutex);
          // Compares pointers only; entry is not dereferenced until the list shows that it is
          // still registered.
          for (ConnectionEntry* live : connections) {
            if (live != entry || live->busy) continue;
            if (bytes_waiting(*live->socket)) continue;
            beast::error_code ignored_cancel;
            // The pending read completes with an error, and the connection's coroutine returns
            // through its normal failure path.
            live->socket->cancel(ignored_cancel);
          }
        });
      }
    });
  }
};

}  // namespace detail

namespace {

using detail::ConnectionEntry;
using detail::ServerCore;

// A connection permit, returned to the pool when the connection ends.
class Permit {
 public:
  explicit Permit(ServerCore& core) : core_(&core) {}
  // The source loses its core pointer, so moving a permit into a coroutine frame still returns it
  // exactly once.
  Permit(Permit&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (core_) core_->permits.fetch_add(1);
  }

 private:
  ServerCore* core_;
};

// Registers a connection for the stop request for as long as it lives.
class Registration {
 public:
  Registration(ServerCore& core, ConnectionEntry& entry) : core_(core), entry_(entry) {
    support::MutexLock lock(core_.connections_mutex);
    core_.connections.push_back(&entry_);
  }
  // Takes the mutex, so it waits for a stop scan in progress; after it returns, no scan can find
  // the entry.
  ~Registration() {
    support::MutexLock lock(core_.connections_mutex);
    core_.connections.remove(&entry_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  ServerCore& core_;
  ConnectionEntry& entry_;
};

// The lock is needed because the stop request reads busy while holding the same mutex.
void set_busy(ServerCore& core, ConnectionEntry& entry, bool busy) {
  support::MutexLock lock(core.connections_mutex);
  entry.busy = busy;
}

// The first header block: every byte read until the first blank line, which must end within
// the bound. Bytes past the blank line (a body, a next request) belong to the result.
awaitable<support::Result<std::string>> read_request_headers(tcp::socket& socket,
                                                             std::size_t bound) {
  std::string buffer;
  buffer.reserve(2048);
  char chunk[1024];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec == asio::error::eof) {
      co_return support::fail("debug_http.closed", "connection closed before request headers");
    }
    if (ec) co_return support::fail("debug_http.read", ec.message());
    buffer.append(chunk, n);
    if (buffer.size() < 4) continue;
    const auto blank = buffer.find("\r\n\r\n");
    // The bound applies to the header block with its blank line, not to all bytes read. With a
    // bound of 100, a blank line found at offset 96 ends at 100 and passes, and one at 97 is
    // refused. One read may bring up to 1024 bytes, so an accepted buffer can be longer than the
    // bound.
    if (blank != std::string::npos && blank + 4 <= bound) co_return buffer;
    if (blank != std::string::npos || buffer.size() > bound) {
      co_return support::fail("debug_http.headers_too_large",
                              "request headers exceeded their bound");
    }
  }
}

enum class Io { Done, TimedOut, Failed, Ended };

// Here bytes is meaningful only with Done. Ended means the peer finished sending, which serve_http
// treats differently from Failed.
struct IoResult {
  Io status;
  std::size_t bytes = 0;
};

// One read or write that fails when `deadline` passes before it completes.
template <typename Operation>
awaitable<IoResult> before_deadline(Operation operation, asio::steady_timer& timer,
                                    Clock::time_point deadline) {
  // The deadline is absolute, so a caller can pass the same one to several operations without
  // extending the total wait.
  timer.expires_at(deadline);
  // Whichever branch completes first cancels the other, and both have finished when this resumes.
  // Index 0 is the operation, index 1 the timer.
  auto outcome = co_await (std::move(operation) || timer.async_wait(kUseTuple));
  if (outcome.index() == 1) co_return IoResult{Io::TimedOut};
  auto [ec, n] = std::get<0>(outcome);
  if (ec == asio::error::eof) co_return IoResult{Io::Ended};
  if (ec) co_return IoResult{Io::Failed};
  co_return IoResult{Io::Done, n};
}

// A missing Host header leaves request.host empty as an optional, which stays distinct from a Host
// header with an empty value.
Request to_request(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const auto host = message.find(http::field::host);
  if (host != message.end()) request.host = std::string(host->value());
  return request;
}

// Writes the headers exactly as given and adds none, so the content length must already be among
// them for the client to find the end of the body on a connection that stays open.
std::string wire_form(const Response& response) {
  const auto status = http::int_to_status(response.status);
  std::string wire = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     std::string(http::obsolete_reason(status)) + "\r\n";
  for (const Header& header : response.headers) {
    wire += header.name + ": " + header.value + "\r\n";
  }
  wire += "\r\n";
  wire += response.body;
  return wire;
}

// Serves requests on one connection whose first header block has been read. Returns when the
// connection is to be closed.
awaitable<void> serve_http(ServerCore& core, tcp::socket& socket, ConnectionEntry& entry,
                           std::string first_bytes) {
  const auto idle = core.settings.idle_timeout;
  asio::steady_timer timer(socket.get_executor());
  beast::flat_buffer buffer;
  // Bytes read beyond the first header block may hold a body or a further request, so all of them
  // go through the parser before the socket is read again.
  buffer.commit(asio::buffer_copy(buffer.prepare(first_bytes.size()), asio::buffer(first_bytes)));
  // The read deadline runs from the last bytes that came in, whatever happens in between; the
  // write deadline from the last write that made progress.
  auto read_deadline = Clock::now() + idle;

  for (;;) {
    // Each request needs a fresh parser, while buffer lives outside the loop and carries over
    // bytes that belong to the next request.
    http::request_parser<http::string_body> parser;
    // Eager parsing lets one put continue from the headers into the body instead of stopping at
    // the blank line.
    parser.eager(true);
    parser.header_limit(static_cast<std::uint32_t>(core.settings.max_later_header_bytes));
    parser.body_limit(core.settings.max_body_bytes);
    while (!parser.is_done()) {
      if (buffer.size() > 0) {
        beast::error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (!ec && parser.is_done()) break;
        // need_more only says that the buffered bytes do not yet form a complete element; they
        // stay in buffer and more are read behind them. Other parse errors close the connection
        // without an answer.
        if (ec && ec != http::error::need_more) co_return;
        // Progress without an error may leave unread bytes in buffer, so they are offered again
        // before waiting on the socket.
        if (!ec && used > 0) continue;
      }
      // Waiting for more input: between requests the connection is idle.
      const bool waiting_for_request = !parser.got_some() && buffer.size() == 0;
      if (waiting_for_request) {
        // Busy is cleared before the flag is tested. A stop scan that ran earlier and skipped this
        // connection as busy has already set the flag, so the next line sees it; a later scan
        // finds the connection idle and cancels its read. In the opposite order a stop between the
        // two steps could be missed.
        set_busy(core, entry, false);
        if (core.stopping && !detail::bytes_waiting(socket)) co_return;
      }
      auto read = co_await before_deadline(socket.async_read_some(buffer.prepare(1024), kUseTuple),
                                           timer, read_deadline);
      if (read.status == Io::Ended && !parser.got_some()) co_return;
      if (read.status == Io::Ended) {
        beast::error_code ec;
        // Tells the parser that no more input comes. A request cut off in the middle gives an
        // error and is dropped; a complete one is still answered.
        parser.put_eof(ec);
        if (ec) co_return;
        break;
      }
      if (read.status != Io::Done) co_return;
      buffer.commit(read.bytes);
      if (read.bytes > 0) {
        read_deadline = Clock::now() + idle;
        // From the first byte of a request on, stop leaves this connection alone until it has been
        // answered.
        set_busy(core, entry, true);
      }
    }

    Response response = dispatch(core.api, to_request(parser.get()));
    // A stop that arrives during dispatch ends keep-alive, so the client gets its answer and is
    // told that the connection closes.
    const bool keep_alive = parser.keep_alive() && !core.stopping;
    if (!keep_alive) response.headers.push_back({"connection", "close"});
    const std::string wire = wire_form(response);
    auto write_deadline = Clock::now() + idle;
    // One write may take only part of wire. The offset moves by the bytes accepted, and each
    // advance renews the deadline, so a slow client that keeps reading is not cut off by the total
    // size.
    for (std::size_t written = 0; written < wire.size();) {
      auto write = co_await before_deadline(
          socket.async_write_some(asio::buffer(wire.data() + written, wire.size() - written),
                                  kUseTuple),
          timer, write_deadline);
      if (write.status != Io::Done) co_return;
      written += write.bytes;
      if (write.bytes > 0) write_deadline = Clock::now() + idle;
    }
    if (!keep_alive) {
      beast::error_code ignored;
      // Ends the sending side after the queued response bytes; the socket itself closes when
      // run_connection's frame is destroyed.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Owns the socket and the permit for the life of the connection. Both are parameters held in the
// coroutine frame, so they outlive the local registration, and the entry's socket pointer stays
// valid while it is listed.
awaitable<void> run_connection(ServerCore& core, tcp::socket socket, Permit permit) {
  ConnectionEntry entry{&socket, false};
  Registration registration(core, entry);
  // Tested after registering: a stop scan that ran before the entry was listed has already set the
  // flag, and a later scan finds the entry.
  if (core.stopping) co_return;

  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(core.settings.header_timeout);
  // One timer covers the whole first header block, so sending single bytes slowly does not extend
  // it, unlike the idle deadline in serve_http.
  auto first = co_await (read_request_headers(socket, core.settings.max_header_bytes) ||
                         timer.async_wait(kUseTuple));
  // A slow, oversized or broken first request is closed without an answer.
  if (first.index() != 0 || !std::get<0>(first).has_value()) co_return;
  if (core.stopping) co_return;
  set_busy(core, entry, true);
  co_await serve_http(core, socket, entry, std::move(std::get<0>(first).value()));
  (void)permit;
}

// These errors concern a single incoming connection or a passing state. Others, such as running
// out of descriptors, tend to last, and retrying them at once would make accept_loop spin; it
// waits accept_retry_delay instead.
bool is_retry_at_once(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::would_block ||
         ec == asio::error::try_again;
}

awaitable<void> accept_loop(ServerCore& core) {
  asio::steady_timer backoff(core.io);
  while (!core.stopping) {
    // Each accepted socket gets its own strand: handlers of one connection run one at a time,
    // while different connections can run on different workers.
    auto [ec, socket] = co_await core.acceptor.async_accept(asio::make_strand(core.io), kUseTuple);
    if (core.stopping) break;
    if (ec) {
      if (is_retry_at_once(ec)) continue;
      backoff.expires_after(core.settings.accept_retry_delay);
      co_await backoff.async_wait(kUseTuple);
      continue;
    }
    // At the connection limit the new socket is closed without an HTTP answer, and the loop goes
    // on accepting.
    if (!core.try_take_permit()) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Copied in its own statement because the order in which the next call's arguments are
    // evaluated is not fixed, and one of them moves from socket.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_connection(core, std::move(socket), Permit(core)), asio::detached);
  }
}

// The body of the "orbivel-debug-http" thread.
void run_server(std::shared_ptr<ServerCore> core, std::shared_ptr<std::promise<bool>> ready) {
  // Linux thread names hold 15 bytes; the longer name is cut as the kernel would show it.
  pthread_setname_np(pthread_self(), "orbivel-debug-h");
  std::vector<std::thread> workers;
  {
    // Keeps io.run() from returning for lack of work before accept_loop has been spawned. Once the
    // guard is gone, the workers return when the accept loop and all connections have ended.
    auto guard = asio::make_work_guard(core->io);
    try {
      if (core->settings.worker_threads == 0) throw std::runtime_error("no worker threads");
      for (unsigned i = 0; i < core->settings.worker_threads; ++i) {
        workers.emplace_back([&io = core->io] { io.run(); });
      }
    } catch (...) {
      // Some workers may already be running when a later thread fails to start. They must be
      // stopped and joined first, since destroying a joinable std::thread ends the process.
      core->io.stop();
      for (auto& worker : workers) worker.join();
      beast::error_code ignored;
      core->acceptor.close(ignored);
      ready->set_value(false);
      core->finished.set_value();
      return;
    }
    ready->set_value(true);
    asio::co_spawn(core->io, accept_loop(*core), asio::detached);
  }
  // This thread's shared_ptr keeps the core alive until the workers are done, even if the
  // DebugServer is already gone; the coroutines hold only references to it. finished is set after
  // the last worker has returned.
  for (auto& worker : workers) worker.join();
  core->finished.set_value();
}

// Address bytes are copied in network order, while the port is converted to host order. Families
// other than IPv4 and IPv6 give no address.
std::optional<diagnostics::SocketAddress> from_sockaddr(const sockaddr_storage& storage) {
  diagnostics::SocketAddress address;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    address.family = diagnostics::SocketAddress::Family::V4;
    std::memcpy(address.address.data(), &in.sin_addr, 4);
    address.port = ntohs(in.sin_port);
    return address;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    address.family = diagnostics::SocketAddress::Family::V6;
    std::memcpy(address.address.data(), &in6.sin6_addr, 16);
    address.port = ntohs(in6.sin6_port);
    return address;
  }
  return std::nullopt;
}

bool is_header_value(std::string_view text) {
  for (char c : text) {
    // Without the unsigned conversion, bytes from 0x80 up would be negative where char is signed
    // and would be refused as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

DebugServer::DebugServer(std::shared_ptr<detail::ServerCore> core,
                         diagnostics::SocketAddress address)
    : core_(std::move(core)), address_(address) {}
DebugServer::DebugServer(DebugServer&&) noexcept = default;
// Stops the server this handle held before taking over the other one. The moved-from handle has a
// null core, so its destructor stops nothing.
DebugServer& DebugServer::operator=(DebugServer&& other) noexcept {
  if (this != &other) {
    if (core_) core_->request_stop();
    core_ = std::move(other.core_);
    address_ = other.address_;
  }
  return *this;
}
// Only requests the stop and does not wait for it. A caller that needs the end must take
// finished() beforehand and wait on that future.
DebugServer::~DebugServer() {
  if (core_) core_->request_stop();
}

std::string DebugServer::base_url() const {
  return "http://" + address_.to_string() + "/debug/v1";
}

// Dereferences core_, so it must not be called on a moved-from handle.
std::shared_future<void> DebugServer::finished() const {
  return core_->finished_future;
}

support::Result<DebugServer> start(std::string_view address_text, diagnostics::Component component,
                                   std::string_view version, diagnostics::Recorder recorder,
                                   const Settings& settings) {
  const auto parsed = diagnostics::parse_loopback_address(address_text);
  if (!parsed) return support::fail("debug_http.address", parsed.error());
  const bool v6 = parsed->family == diagnostics::SocketAddress::Family::V6;

  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(parsed->port);
    std::memcpy(&in6.sin6_addr, parsed->address.data(), 16);
    length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(parsed->port);
    std::memcpy(&in.sin_addr, parsed->address.data(), 4);
    length = sizeof in;
  }
  // Close-on-exec keeps the listener from leaking into programs this process starts, where it
  // would hold the port open.
  support::files::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  if (fd.get() < 0 || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return support::fail("debug_http.listener", "could not bind debug HTTP listener");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return support::fail("debug_http.listener", "could not configure debug HTTP listener");
  }
  sockaddr_storage bound_storage{};
  socklen_t bound_length = sizeof bound_storage;
  // Reads the address back from the kernel because with port 0 the real port is known only after
  // bind. The authority and base_url are built from this result, not from the requested text.
  auto bound =
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound_storage), &bound_length) == 0
          ? from_sockaddr(bound_storage)
          : std::nullopt;
  if (!bound)
    return support::fail("debug_http.listener", "could not read debug HTTP listener address");
  const std::string authority = bound->to_string();
  if (!is_header_value(authority)) {
    return support::fail("debug_http.listener", "could not represent debug HTTP listener address");
  }

  ApiState state;
  // The process id alone can be reused after a restart; the start time in nanoseconds tells the
  // runs apart, as in 4242-1797232376123456789.
  state.process_instance = std::to_string(::getpid()) + "-" + SystemTimeNanos::now().to_string();
  state.version = bounded_version(version);
  state.started_at = diagnostics::utc_timestamp_now();
  state.authority = authority;
  state.recorder = std::move(recorder);
  state.component = component;
  auto core = std::make_shared<ServerCore>(settings, std::move(state));

  beast::error_code ec;
  core->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return support::fail("debug_http.listener", "could not initialize debug HTTP listener");
  // After a successful assign the acceptor owns the descriptor. Releasing it any earlier would
  // leak it if assign failed; keeping it would leave two owners for one descriptor.
  fd.release();

  // Shared because start may time out and return while the thread still has to set the value.
  auto ready = std::make_shared<std::promise<bool>>();
  auto reported = ready->get_future();
  try {
    std::thread(run_server, core, ready).detach();
  } catch (const std::system_error&) {
    core->request_stop();
    return support::fail("debug_http.listener", "could not start dedicated debug HTTP runtime");
  }
  bool started = false;
  if (reported.wait_for(settings.start_timeout) == std::future_status::ready) {
    try {
      started = reported.get();
    } catch (const std::future_error&) {
      started = false;
    }
  }
  if (!started) {
    // After a timeout the thread may still come up; it then finds the flag set and winds down by
    // itself.
    core->request_stop();
    return support::fail("debug_http.listener", "could not start dedicated debug HTTP runtime");
  }
  return DebugServer(std::move(core), *bound);
}

}  // namespace orbivel_diagnostics_http
