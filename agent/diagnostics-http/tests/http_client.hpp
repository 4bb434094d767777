// A small blocking HTTP/1.1 client over a raw loopback socket, so that tests see exactly which
// bytes the endpoint sends and when it closes. Every wait is capped so that a fault fails the
// test instead of hanging it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/socket_address.hpp"

namespace orbivel_diagnostics_http::test {

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class RawClient {
 public:
  explicit RawClient(const diagnostics::SocketAddress& address);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything; false when the peer has gone.
  bool send(std::string_view bytes);
  // One response; nothing when the connection ends first or no response comes within the cap.
  std::optional<HttpReply> read_reply(bool head = false);
  // True when the peer ends the connection (end of input or reset) before sending any byte.
  bool closed_without_bytes(std::chrono::milliseconds cap = std::chrono::seconds(10));
  void close();

 private:
  // Appends what arrives within the cap; false on end of input, reset or timeout.
  bool fill(std::chrono::milliseconds cap);

  int fd_ = -1;
  std::string buffered_;
};

std::string request_text(std::string_view method, std::string_view target,
                         std::optional<std::string_view> host, std::string_view extra_headers = "");

// Connects, sends one request and reads its response.
std::optional<HttpReply> fetch(const diagnostics::SocketAddress& address, std::string_view method,
                               std::string_view target, std::optional<std::string_view> host);

}  // namespace orbivel_diagnostics_http::test
