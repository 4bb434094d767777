// The bridge's one listening socket on 127.0.0.1: plain HTTP for the page's files, and the
// page's websocket on one path of the same origin (so the page's own policy, 'self', admits it).
// The only file that sees Beast.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace orbivel_desktop::bridge {

// One connected page.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text message to the page; safe from any thread; dropped once the page is gone.
  virtual void send(std::string text) = 0;
  // The same for one binary message.
  virtual void send_binary(std::string bytes) = 0;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // "Content-Type" among them
  std::string body;
};

struct ServerHandlers {
  // The answer to a GET of `path` (without query or fragment).
  std::function<HttpAnswer(std::string_view path)> serve;
  std::function<void(const std::shared_ptr<Peer>&)> opened;
  // One whole message from the page: text, or binary when `binary`.
  std::function<void(const std::shared_ptr<Peer>&, std::string data, bool binary)> message;
  std::function<void(const std::shared_ptr<Peer>&)> closed;
};

struct ServerSettings {
  std::string socket_path = "/bridge";
  // The largest message a page may send: a raw body of an attachment with its request.
  std::size_t max_message = 32 * 1024 * 1024;
};

// Accepts connections on `acceptor` for as long as its executor runs (one thread: every
// handler runs there). A websocket upgrade is taken only on settings.socket_path and only from
// a page of the server's own origin, "http://127.0.0.1:<port>".
void serve(boost::asio::ip::tcp::acceptor& acceptor, ServerSettings settings,
           ServerHandlers handlers);

}  // namespace orbivel_desktop::bridge
