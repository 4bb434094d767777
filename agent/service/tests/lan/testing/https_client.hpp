// A device's plain-HTTP requests to the agent's port, as tests make them: TLS pinned to the
// agent certificate's fingerprint (the agent's own pinned client context, net/tls.hpp), the
// request bytes sent exactly as given, the answer read until the agent closes. Calls block, each
// within the connection's time limit. The agent's HTTPS client (account/http_client.hpp) writes
// only well-formed requests; the port's tests need the malformed ones too, hence this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbivel_agent::lan::testing {

struct HttpAnswer {
  int status = 0;  // 0: the agent closed without an answer
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

// "METHOD target HTTP/1.1", the headers, a content-length when there is a body, the body.
std::string http_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {});

class HttpsConnection {
 public:
  struct Options {
    std::uint16_t port = 0;
    std::string fingerprint;  // lowercase hex SHA-256 of the agent certificate's DER
    std::string host = "127.0.0.1";
    std::chrono::milliseconds time_limit{10000};
  };

  // Connected and through TLS, or the error text.
  static std::pair<std::unique_ptr<HttpsConnection>, std::string> connect(const Options& options);

  ~HttpsConnection();

  // False once the agent has closed or reset the connection.
  bool send(std::string_view bytes);
  // Reads until the agent closes the connection, then parses what came.
  HttpAnswer receive();

 private:
  struct Impl;
  explicit HttpsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects, sends `request` and reads the answer; status 0 when anything failed.
HttpAnswer https_exchange(const HttpsConnection::Options& options, std::string_view request);

}  // namespace orbivel_agent::lan::testing
