// A stand-in for the catalog service and the download hosts: HTTP, or HTTPS with a certificate
// the test gives, on 127.0.0.1 with scripted replies per path (status, headers, body, a right,
// absent or wrong length, a delay before the answer, a pause inside the body), one request per
// connection, one connection at a time. It records every request it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fake_catalog {

struct Reply {
  enum class Length { exact, absent, declared };
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Length length = Length::exact;
  std::uint64_t declared_length = 0;   // with Length::declared
  std::chrono::milliseconds delay{0};  // before the status line is sent
  // Called on the server's thread once the head and the first `pause_after` body bytes are
  // sent; the rest follows when it returns (a test holds a transfer in the middle).
  std::function<void()> pause;
  std::size_t pause_after = 0;
};

// The server's certificate chain and key, PEM.
struct Tls {
  std::string certificate_pem;
  std::string key_pem;
};

// A certificate authority made for one test, and a server certificate it issued for
// `subject_names` (IP addresses such as "127.0.0.1", or DNS names).
struct TestAuthority {
  std::string authority_pem;  // what a client trusts
  Tls server;
};
TestAuthority make_test_authority(const std::vector<std::string>& subject_names);

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeCatalog {
 public:
  FakeCatalog();
  explicit FakeCatalog(Tls tls);
  ~FakeCatalog();
  FakeCatalog(const FakeCatalog&) = delete;
  FakeCatalog& operator=(const FakeCatalog&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`; `host` in place of
  // 127.0.0.1 when given (it must still reach this machine's loopback).
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Replies for requests whose path (before any "?") is `path`, in order; the last one repeats.
  // A path without replies answers 404.
  void route(std::string path, std::vector<Reply> replies);
  std::vector<Request> requests() const;

 private:
  struct Connection;
  void start();
  void serve();
  void answer(Connection& connection);

  void* tls_ = nullptr;  // SSL_CTX, with TLS
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> routes_;
  std::vector<Request> requests_;
  bool stopping_ = false;
};

}  // namespace fake_catalog
