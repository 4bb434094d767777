// A stand-in for the catalog service and the download hosts: plain HTTP on 127.0.0.1 with
// scripted replies per path (status, headers, body, a right, absent or wrong length, a delay
// before the answer), one request per connection. It records every request it reads.
#pragma once

#include <chrono>
#include <cstdint>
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
};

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
  ~FakeCatalog();
  FakeCatalog(const FakeCatalog&) = delete;
  FakeCatalog& operator=(const FakeCatalog&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;

  // Replies for requests whose path (before any "?") is `path`, in order; the last one repeats.
  // A path without replies answers 404.
  void route(std::string path, std::vector<Reply> replies);
  std::vector<Request> requests() const;

 private:
  void serve();
  void answer(int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> routes_;
  std::vector<Request> requests_;
  bool stopping_ = false;
};

}  // namespace fake_catalog
