// Agents on loopback addresses for the route tests: each presents its own certificate over TLS,
// or accepts TCP and then says nothing. Beside them the probe a route races: the transport's own
// pinned certificate inspection.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "computers/commands.hpp"
#include "computers/saved_computer.hpp"
#include "fake_catalog/fake_catalog.hpp"
#include "transport/connect.hpp"

namespace orbivel_desktop::computers::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TlsPeers {
 public:
  TlsPeers() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TlsPeers() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A peer on `ip` presenting `tls`; its "ip:port".
  std::string presenting(const std::string& ip, const fake_catalog::Tls& tls) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(tls.certificate_pem));
    context->use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
    return listen(ip, context);
  }
  // A peer on `ip` that accepts and never answers the handshake.
  std::string silent(const std::string& ip) { return listen(ip, nullptr); }
  // An address on `ip` where nobody listens.
  static std::string refusing(const std::string& ip) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(ip), 0));
    return ip + ":" + std::to_string(a.local_endpoint().port());
  }

  std::size_t accepted(const std::string& address) {
    std::lock_guard lock(mutex_);
    return accepted_[address];
  }

 private:
  std::string listen(const std::string& ip, std::shared_ptr<asio::ssl::context> context) {
    auto acceptor =
        std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address(ip), 0));
    const std::string address = ip + ":" + std::to_string(acceptor->local_endpoint().port());
    acceptors_.push_back(acceptor);
    asio::co_spawn(io_, serve(acceptor, context, address), asio::detached);
    return address;
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor,
                              std::shared_ptr<asio::ssl::context> context, std::string address) {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_[address];
      }
      if (!context) {
        held_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      asio::co_spawn(
          io_,
          [](tcp::socket s, std::shared_ptr<asio::ssl::context> c) -> asio::awaitable<void> {
            asio::ssl::stream<tcp::socket> stream(std::move(s), *c);
            boost::system::error_code e;
            co_await stream.async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, e));
          }(std::move(socket), context),
          asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> accepted_;
  std::thread thread_;
};

// The probe the program races with: the transport's pinned certificate inspection.
inline InspectCertificate pinned_probe() {
  return [](std::string address, std::optional<std::string> pin) {
    return transport::inspect_certificate(std::move(address), std::move(pin));
  };
}

}  // namespace orbivel_desktop::computers::testing
