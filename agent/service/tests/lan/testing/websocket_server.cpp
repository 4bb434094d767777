/*
 * Runs a TLS websocket server on a loopback port inside the test process. The constructor makes a
 * fresh certificate, starts accepting and then starts the I/O threads. Each accepted socket
 * becomes a numbered task that goes through the TLS handshake, the websocket upgrade and
 * `handle_socket`, and finally records its outcome under the mutex, where tests can read it or
 * wait for it. The destructor aborts the tasks and runs the I/O context itself until they have
 * ended.
 */
#include "lan/testing/websocket_server.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "identity/certificate.hpp"
#include "lan/websocket_accept.hpp"

namespace orbivel_agent::lan::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

WebsocketServer::WebsocketServer(ConnectionShared shared, Admission admission,
                                 support::async::WatchReceiver<std::uint64_t> revision,
                                 int io_threads)
    : blocking_(4),
      tls_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      admission_(std::move(admission)),
      revision_(std::move(revision)) {
  auto pair = identity::generate_self_signed({"localhost", "127.0.0.1"});
  if (!pair) throw std::runtime_error(pair.error().chain());
  auto fingerprint = identity::certificate_fingerprint(pair->cert_pem);
  if (!fingerprint) throw std::runtime_error(fingerprint.error().chain());
  fingerprint_ = *fingerprint;
  tls_.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  tls_.use_certificate_chain(asio::buffer(pair->cert_pem));
  tls_.use_private_key(asio::buffer(pair->key_pem), asio::ssl::context::pem);
  // Binding to port 0 lets the system choose a free port, so the real number has to be read back.
  port_ = acceptor_.local_endpoint().port();
  // The server's own pool replaces whatever executor the caller set, before the settings become
  // const and are shared by all connections.
  shared.blocking = blocking_.get_executor();
  shared_ = std::make_shared<const ConnectionShared>(std::move(shared));
  // Comes before the threads start: `run` returns at once on a context with no pending work.
  accept_next();
  for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

WebsocketServer::~WebsocketServer() {
  asio::post(io_, [this] { acceptor_.close(); });
  // Aborting precedes the join below, which would otherwise wait for connections that clients keep
  // open.
  connections_.abort_all();
  asio::co_spawn(
      io_, [this]() -> asio::awaitable<void> { co_await connections_.join(); },
      [this](std::exception_ptr) { io_.stop(); });
  // This thread helps until every connection has ended, also when the I/O threads have run out
  // of work already.
  if (io_.stopped()) io_.restart();
  // Returns once the join's completion handler has stopped the context, which also lets the I/O
  // threads finish.
  io_.run();
  for (auto& thread : threads_) thread.join();
  blocking_.join();
}

std::vector<std::string> WebsocketServer::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::uint64_t WebsocketServer::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void WebsocketServer::wait_finished(std::uint64_t count) const {
  std::unique_lock lock(mutex_);
  // The count is a running total since construction, so a second wait for one more connection
  // needs 2, not 1.
  finished_changed_.wait(lock, [&] { return finished_ >= count; });
}

void WebsocketServer::accept_next() {
  acceptor_.async_accept(io_, [this](boost::system::error_code ec, tcp::socket socket) {
    // Closing the acceptor completes the pending accept with an error, which ends the accept chain
    // here.
    if (ec) return;
    const std::uint64_t number = next_connection_.fetch_add(1);
    // Each connection runs on its own strand of the task set, which aborts them at the end.
    connections_.spawn(serve(number, std::move(socket)));
    accept_next();
  });
}

asio::awaitable<void> WebsocketServer::serve(std::uint64_t number, tcp::socket socket) {
  TlsStream stream(std::move(socket), tls_);
  auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
  // Connections that fail the handshake or the upgrade leave early and count neither as errors nor
  // as finished.
  if (handshake) co_return;
  auto ws = co_await accept_websocket(std::move(stream), {}, shared_->settings);
  if (!ws) co_return;
  // Binds the connection number, so that the admission callback can tell which connection a device
  // came in on.
  auto admit = [this, number](std::string_view device, std::string_view token) {
    return admission_(number, device, token);
  };
  auto result = co_await handle_socket(*ws, shared_, admit, revision_, number);
  // Locked only after the last `co_await`, so the mutex is not held across a suspension. Error and
  // count change together: a test that wakes from `wait_finished` already sees that connection's
  // error.
  std::lock_guard lock(mutex_);
  if (!result) errors_.push_back(result.error().chain());
  ++finished_;
  finished_changed_.notify_all();
}

}  // namespace orbivel_agent::lan::testing
