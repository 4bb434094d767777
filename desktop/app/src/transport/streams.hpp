// The TLS stream behind a TlsConnection, for the two files that speak over it.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "transport/connect.hpp"

namespace orbivel_desktop::transport {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct TlsConnection::Impl {
  Impl(const boost::asio::any_io_executor& executor, boost::asio::ssl::context context)
      : tls(std::move(context)), stream(executor, tls) {}
  boost::asio::ssl::context tls;  // before the stream, which refers to it
  TlsStream stream;
  std::string authority;
};

}  // namespace orbivel_desktop::transport
