/*
 * Serves plain HTTP requests and one websocket path from a single acceptor, with a coroutine for
 * each connection. A session answers requests in turn until the connection ends or an accepted
 * upgrade hands its stream to a SocketPeer, which then reads messages for the handlers. Outgoing
 * messages are posted to the socket's executor and written one by one from a queue. The peer's
 * queue and flags have no lock: they rely on that executor running one thing at a time, as it does
 * with the single network thread main starts.
 */
#include "bridge/server.hpp"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace orbivel_desktop::bridge {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Held through a shared_ptr by the accept loop and each session, so the handlers last as long as
// any connection uses them.
struct Shared {
  ServerSettings settings;
  ServerHandlers handlers;
  std::string origin;
};

// A request head is small: the page asks for files and one upgrade.
constexpr std::size_t max_request_body = 16 * 1024;

class SocketPeer final : public Peer, public std::enable_shared_from_this<SocketPeer> {
 public:
  explicit SocketPeer(beast::tcp_stream stream) : socket_(std::move(stream)) {}

  void send(std::string text) override { queue(std::move(text), false); }
  void send_binary(std::string bytes) override { queue(std::move(bytes), true); }

  // Runs the connection from handshake to end. A failed handshake throws out of here before opened
  // is called, so closed is not called for it either. After that, opened comes before the first
  // message, and closed follows once reading has failed or the page has gone.
  asio::awaitable<void> run(http::request<http::string_body> upgrade, const Shared& shared) {
    socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A longer message makes the read fail, which ends the connection.
    socket_.read_message_max(shared.settings.max_message);
    co_await socket_.async_accept(upgrade, asio::use_awaitable);
    auto self = shared_from_this();
    if (shared.handlers.opened) shared.handlers.opened(self);
    beast::flat_buffer buffer;
    for (;;) {
      // The error comes back as a value, so a page closing its socket leaves the loop normally and
      // the closing steps below still run.
      auto [error, size] = co_await socket_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) break;
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(size);
      if (shared.handlers.message) {
        shared.handlers.message(self, std::move(data), socket_.got_binary());
      }
    }
    closed_ = true;
    queue_.clear();
    if (shared.handlers.closed) shared.handlers.closed(self);
  }

 private:
  struct Outgoing {
    std::string data;
    bool binary = false;
  };

  // May be called from another thread, as the shell's replies may be: the post moves the work to
  // the socket's executor, and the captured pointer keeps the peer alive until it has run.
  // Messages arriving after the connection has ended are dropped.
  void queue(std::string data, bool binary) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), data = std::move(data), binary]() mutable {
                 if (self->closed_) return;
                 self->queue_.push_back(Outgoing{std::move(data), binary});
                 if (self->writing_) return;
                 // Set before the coroutine starts, so a second message posted meanwhile only
                 // joins the queue. Beast allows one write at a time on a websocket.
                 self->writing_ = true;
                 asio::co_spawn(self->socket_.get_executor(), self->write_queue(), asio::detached);
               });
  }

  asio::awaitable<void> write_queue() {
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      // The stream keeps this setting between writes, so it is set for each message: a raw answer
      // may follow a text one.
      socket_.binary(queue_.front().binary);
      auto [error, size] = co_await socket_.async_write(asio::buffer(queue_.front().data),
                                                        asio::as_tuple(asio::use_awaitable));
      (void)size;
      if (error) {
        closed_ = true;
        queue_.clear();
        break;
      }
      queue_.pop_front();
    }
    // Nothing suspends between finding the queue empty and this line, so no message can be queued
    // in between and left without a writer.
    writing_ = false;
  }

  websocket::stream<beast::tcp_stream> socket_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

http::response<http::string_body> plain(int status, unsigned version, std::string_view text) {
  http::response<http::string_body> response{static_cast<http::status>(status), version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::string(text);
  response.prepare_payload();
  return response;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Shared> shared) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser reads a single message, so each request gets a new one; the buffer stays
    // outside the loop because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_request_body);
    auto [error, size] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)size;
    if (error) co_return;
    auto request = parser.release();
    std::string_view target = request.target();
    // The handler sees the path alone: "/index.html?v=1" becomes "/index.html". Without either
    // mark the whole target is kept.
    target = target.substr(0, target.find_first_of("?#"));

    http::response<http::string_body> response;
    if (websocket::is_upgrade(request)) {
      // A loopback socket is reachable from any page the browser shows: only our own may drive
      // the desktop's commands.
      if (target == shared->settings.socket_path &&
          request[http::field::origin] == shared->origin) {
        // The stream now belongs to the peer, so the session returns here without reaching its own
        // shutdown below.
        auto peer = std::make_shared<SocketPeer>(std::move(stream));
        co_await peer->run(std::move(request), *shared);
        co_return;
      }
      response = plain(403, request.version(), "Forbidden");
      response.keep_alive(false);
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      response = plain(405, request.version(), "");
      response.set(http::field::allow, "GET, HEAD");
    } else {
      // Unlike the other handlers, serve is called without a check and has to be set.
      HttpAnswer answer = shared->handlers.serve(target);
      response = http::response<http::string_body>{static_cast<http::status>(answer.status),
                                                   request.version()};
      for (const auto& [name, value] : answer.headers) response.set(name, value);
      // Set after the handler's headers so that it replaces a caching rule among them.
      response.set(http::field::cache_control, "no-store");
      response.body() = std::move(answer.body);
      response.prepare_payload();
      // Cleared only after prepare_payload, so a HEAD answer still states the length a GET would
      // have.
      if (request.method() == http::verb::head) response.body().clear();
      response.keep_alive(request.keep_alive());
    }
    bool keep = response.keep_alive();
    auto [written, bytes] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    // Here `written` is the write's error, not a count.
    if (written || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, std::shared_ptr<const Shared> shared) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      // Closing or cancelling the acceptor ends the loop; after any other error it goes on
      // accepting.
      if (error == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), shared), asio::detached);
  }
}

}  // namespace

// Returns at once; connections are taken when the acceptor's context runs. The acceptor is kept by
// reference and must outlive the accept loop.
void serve(tcp::acceptor& acceptor, ServerSettings settings, ServerHandlers handlers) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->handlers = std::move(handlers);
  shared->origin = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::co_spawn(acceptor.get_executor(), accept(acceptor, std::move(shared)), asio::detached);
}

}  // namespace orbivel_desktop::bridge
