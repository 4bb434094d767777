#include "lan/bind.hpp"

#include <fcntl.h>

#include <cerrno>

#include "support/net/socket_address.hpp"

namespace orbivel_agent::lan {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint to_endpoint(const data_directory::SocketAddress& address) {
  return tcp::endpoint(asio::ip::make_address(address.ip()), address.port);
}

data_directory::SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  const std::string text =
      endpoint.address().is_v6()
          ? "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port())
          : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  return *support::net::parse_socket_address(text);
}

Error os_error(const boost::system::error_code& code) {
  return system_error(code);
}

// Close-on-exec, so that no program the agent starts holds the port after the agent is gone.
boost::system::error_code close_on_exec(tcp::acceptor& acceptor) {
  const int fd = acceptor.native_handle();
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

support::Expected<tcp::acceptor, Error> listen_on(const asio::any_io_executor& io,
                                                  const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(io);
  boost::system::error_code code;
  // Address reuse lets a restarted agent bind while connections of the one before it are still
  // closing (TIME_WAIT, FIN_WAIT): a port another socket listens on is still refused. Never
  // port reuse, which would let a second agent listen on the same port.
  if (!acceptor.open(endpoint.protocol(), code) && !(code = close_on_exec(acceptor)) &&
      !acceptor.set_option(tcp::acceptor::reuse_address(true), code) &&
      !acceptor.bind(endpoint, code) &&
      !acceptor.listen(asio::socket_base::max_listen_connections, code)) {
    return acceptor;
  }
  return support::unexpected(os_error(code));
}

}  // namespace

support::Expected<Listeners, Error> bind_listeners(const asio::any_io_executor& io,
                                                   std::string_view listen_address) {
  const auto listen = support::net::parse_socket_address(listen_address);
  if (!listen) {
    return support::unexpected(
        Error::wrap(std::string(kBindFailed), Error("invalid socket address syntax")));
  }
  auto main_listener = listen_on(io, to_endpoint(*listen));
  if (!main_listener) {
    return support::unexpected(Error::wrap(std::string(kBindFailed), main_listener.error()));
  }
  boost::system::error_code code;
  const auto main_endpoint = main_listener->local_endpoint(code);
  if (code) return support::unexpected(os_error(code));

  auto local_listener = listen_on(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  SUPPORT_RETURN_IF_ERROR(local_listener);
  const auto local_endpoint = local_listener->local_endpoint(code);
  if (code) return support::unexpected(os_error(code));
  return Listeners{.main = std::move(*main_listener),
                   .local = std::move(*local_listener),
                   .main_addr = from_endpoint(main_endpoint),
                   .local_addr = from_endpoint(local_endpoint).to_string()};
}

}  // namespace orbivel_agent::lan
