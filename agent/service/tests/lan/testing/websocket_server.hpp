// A TLS websocket listener on 127.0.0.1 that serves every socket with handle_socket, the way the
// LAN listener does, for tests and benchmarks of the connection. It owns its I/O threads, its
// blocking pool and a fresh self-signed certificate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lan/connection.hpp"
#include "support/async/task_set.hpp"

namespace orbivel_agent::lan::testing {

class WebsocketServer {
 public:
  // Admits a Hello for a connection number (the peer is the same for all of them here).
  using Admission = std::function<bool(std::uint64_t connection, std::string_view device,
                                       std::string_view token)>;

  // `shared.blocking` is replaced by the server's own pool. The destructor aborts the
  // connections still open and waits for them.
  WebsocketServer(ConnectionShared shared, Admission admission,
                  support::async::WatchReceiver<std::uint64_t> revision, int io_threads = 1);
  ~WebsocketServer();

  std::uint16_t port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  std::shared_ptr<const ConnectionShared> shared() const { return shared_; }

  // Connections whose handle_socket has returned, and the errors among them.
  std::uint64_t finished() const;
  void wait_finished(std::uint64_t count) const;
  std::vector<std::string> errors() const;

 private:
  void accept_next();
  boost::asio::awaitable<void> serve(std::uint64_t number, boost::asio::ip::tcp::socket socket);

  boost::asio::thread_pool blocking_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const ConnectionShared> shared_;
  Admission admission_;
  support::async::WatchReceiver<std::uint64_t> revision_;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
  std::atomic<std::uint64_t> next_connection_ = 1;
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_changed_;
  std::uint64_t finished_ = 0;
  std::vector<std::string> errors_;
  support::async::TaskSet connections_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace orbivel_agent::lan::testing
