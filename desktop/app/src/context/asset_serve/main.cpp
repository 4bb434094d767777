// asset-serve: the page's asset table and policy over plain HTTP on 127.0.0.1, for tests that
// drive a browser against the served page.
//
//   asset-serve [--port <n>] [--fixture]
//
// Serves the table compiled into the program (or, with --fixture, the tests' fixture page)
// through the same code as the desktop shell's scheme handler, with the same headers. Prints
// "listening on http://127.0.0.1:<port>/" once it accepts connections, then runs until killed.
#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "context/app_configuration.hpp"
#include "context/asset_server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

namespace ctx = orbivel_desktop::context;

// Upper bound for the buffered request head; a request with no blank line within 16384 bytes makes
// the read fail, and the connection closes without a response.
constexpr std::size_t kMaxRequestHead = 16 * 1024;

// Builds everything up to and including the blank line, so a body can be appended directly. Each
// line in extra_headers must bring its own CRLF, and length is the body's size even when a HEAD
// request leaves the body out.
std::string status_head(int status, std::string_view reason, std::size_t length,
                        std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// Handles one request per connection. The socket is held by value so that it lives in the
// coroutine and closes when that ends; context is only referenced and must outlive every
// connection.
asio::awaitable<void> answer(tcp::socket socket, const ctx::ApplicationContext& context) {
  std::string head;
  try {
    co_await asio::async_read_until(socket, asio::dynamic_buffer(head, kMaxRequestHead), "\r\n\r\n",
                                    asio::use_awaitable);
    // For GET /index.html?x=1 HTTP/1.1 the spaces are at 3 and 19, so the target is the 15
    // characters between them and loses its query below. Bytes read past the head are ignored.
    const std::string_view request_line = std::string_view(head).substr(0, head.find("\r\n"));
    const std::size_t first = request_line.find(' ');
    const std::size_t second = request_line.find(' ', first + 1);
    std::string response;
    if (first == std::string_view::npos || second == std::string_view::npos) {
      response = status_head(400, "Bad Request", 0, "");
    } else {
      const std::string_view method = request_line.substr(0, first);
      std::string_view target = request_line.substr(first + 1, second - first - 1);
      target = target.substr(0, target.find_first_of("?#"));
      if (method != "GET" && method != "HEAD") {
        response = status_head(405, "Method Not Allowed", 0, "Allow: GET, HEAD\r\n");
      } else if (auto served = ctx::serve_asset(context, target); !served) {
        const std::string& message = served.error().message;
        response = status_head(404, "Not Found", message.size(),
                               "Content-Type: text/plain; charset=utf-8\r\n");
        if (method == "GET") response += message;
      } else {
        std::string headers;
        for (const auto& [name, value] : served->headers) headers += name + ": " + value + "\r\n";
        response = status_head(200, "OK", served->body.size(), headers);
        if (method == "GET") response.append(served->body.begin(), served->body.end());
      }
    }
    co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  } catch (const boost::system::system_error&) {
    // The browser went away or sent a head too large: nothing to answer.
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const ctx::ApplicationContext& context) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Each connection gets its own coroutine, so a slow client doesn't hold up accepting. They all
    // run on the one thread in io.run() and switch only at a co_await.
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket), context), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  bool fixture = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (arg == "--fixture") {
      fixture = true;
    } else {
      std::fprintf(stderr, "usage: asset-serve [--port <n>] [--fixture]\n");
      return 2;
    }
  }
  // Declared outside the try block so that it outlives the io_context, whose coroutines refer to
  // it. The fixture replaces only the asset table; policy and settings are the same.
  const ctx::ApplicationContext context =
      ctx::build_context(fixture ? ctx::fixture_assets() : ctx::embedded_assets());
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // With port 0 the system picks a free port, so the number is read back from the acceptor. The
    // flush matters when stdout is a pipe, where the line would otherwise sit in the buffer while
    // the caller waits for it.
    std::printf("listening on http://127.0.0.1:%u/\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    asio::co_spawn(io, accept_loop(acceptor, context), asio::detached);
    io.run();
  } catch (const boost::system::system_error& error) {
    std::fprintf(stderr, "asset-serve: %s\n", error.what());
    return 1;
  }
  return 0;
}
