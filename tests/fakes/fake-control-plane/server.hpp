// The loopback HTTP server under the fake control plane: one request per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "fake_control_plane/control_plane.hpp"

namespace orbivel_fakes {

class HttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // With `tls`, every connection is served over TLS with that configuration.
  HttpServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls);
  ~HttpServer();

  std::uint16_t port() const { return port_; }

 private:
  Handler handler_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace orbivel_fakes
