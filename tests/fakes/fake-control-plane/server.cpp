/*
 * Answers HTTP requests on a loopback port from one background thread, over plain TCP or, when a
 * context is given, over TLS. The accept loop spawns one coroutine per connection, which reads a
 * single request, flattens it into a Request, calls the handler for a Reply and writes that out.
 * The handler runs on the server's thread, so state it shares with a test needs a lock, and no
 * other connection moves on while it runs.
 */
#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace orbivel_fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kBasePath = "/control-plane";

template <typename Stream>
asio::awaitable<void> serve(Stream& socket, const HttpServer::Handler& handler) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  Request seen;
  std::string_view target = request.target();
  // "/control-plane/api/v1/me" becomes "/api/v1/me", while "/idp/token" stays whole, so one port
  // can serve both. A query string stays part of the path.
  seen.path = target.starts_with(kBasePath) ? std::string(target.substr(kBasePath.size()))
                                            : std::string(target);
  seen.authorization = std::string(request[http::field::authorization]);
  seen.user_agent = std::string(request[http::field::user_agent]);
  seen.body = request.body();
  seen.method = std::string(request.method_string());
  seen.idempotency_key = std::string(request["Idempotency-Key"]);
  Reply reply = handler(seen);

  // Waiting on a timer, not sleeping, lets the one thread serve other connections during the
  // delay.
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(socket.get_executor(), reply.delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\nConnection: close\r\n";
  if (!reply.body.empty() || !reply.chunked) head += "Content-Type: application/json\r\n";
  std::string payload;
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    // A body of 5000 bytes goes out as chunks of 4096 and 904 bytes, with size lines "1000" and
    // "388" in hex. An empty body leaves just the closing zero chunk.
    for (std::size_t at = 0; at < reply.body.size(); at += 4096) {
      const std::string piece = reply.body.substr(at, 4096);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      payload += size + piece + "\r\n";
    }
    payload += "0\r\n\r\n";
  } else {
    // An announced length above the body's size leaves the client short of bytes when the
    // connection closes.
    head +=
        "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) +
        "\r\n\r\n";
    payload = reply.body;
  }
  co_await asio::async_write(socket, asio::buffer(head + payload),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// The socket and context are taken by value because this coroutine outlives the accept loop's
// iteration; the handler is a reference into HttpServer.
asio::awaitable<void> serve_connection(tcp::socket socket, const HttpServer::Handler& handler,
                                       std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) {
    co_await serve(socket, handler);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serve(stream, handler);
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const HttpServer::Handler& handler,
                                  std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), handler, tls),
                   asio::detached);
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler, std::shared_ptr<asio::ssl::context> tls)
    : handler_(std::move(handler)),
      tls_(std::move(tls)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, so run() finds work and does not return at once.
  asio::co_spawn(io_, accept_loop(acceptor_, handler_, tls_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpServer::~HttpServer() {
  // Stops without finishing open connections. The join must precede the members' destruction,
  // since the coroutines use handler_ and acceptor_.
  io_.stop();
  thread_.join();
}

}  // namespace orbivel_fakes
