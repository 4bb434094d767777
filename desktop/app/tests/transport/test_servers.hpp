// Loopback stand-ins for the transport's peers: certificates made on the spot (self-signed,
// expired, or issued by a test root), a TLS server whose connections a test scripts as plain
// bytes or as a websocket, and an event collector for socket channels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbivel_desktop::transport::testing {

using namespace std::chrono_literals;

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};

struct CertificateOptions {
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{3600};
  const Certificate* issuer = nullptr;  // self-signed without one
  bool authority = false;               // a root that may issue
  // The names a leaf is good for, as OpenSSL's subjectAltName value.
  std::string alt_names = "IP:127.0.0.1";
};

Certificate make_certificate(const CertificateOptions& options = {});

struct WsMessage {
  bool binary = true;
  std::string data;
};

// One accepted connection, driven by the test's handler on a thread of its own.
class ServerConnection {
 public:
  struct Impl;
  explicit ServerConnection(std::unique_ptr<Impl> impl);
  ~ServerConnection();

  // Plain bytes after TLS.
  std::optional<std::string> read_until(std::string_view delimiter);
  std::optional<std::string> read_exact(std::size_t count);
  bool write(std::string_view bytes);

  // The websocket handshake; the request's target and headers (lower-case names) are kept.
  bool accept_websocket();
  // The same, for a request head the test has already read.
  bool accept_websocket_from(const std::string& head);
  const std::string& target() const;
  const std::map<std::string, std::string>& headers() const;
  std::optional<WsMessage> ws_read();
  bool ws_write(const WsMessage& message);
  // One frame of a binary message; `last` ends the message.
  bool ws_write_part(std::string_view data, bool last);
  void ws_close(std::uint16_t code, std::string_view reason);
  void ws_close_without_code();

  // Blocks until the server shuts down, reading nothing (pings stay unanswered).
  void hang();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class TestServer {
 public:
  using Handler = std::function<void(ServerConnection&)>;
  // With `tls` false connections are accepted by the kernel and never answered.
  TestServer(Certificate certificate, Handler handler, bool tls = true);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// What a channel received, in order, with waits bounded generously.
class Events {
 public:
  std::function<bool(std::string)> sink();
  std::optional<std::string> next(std::chrono::milliseconds limit = 20s);
  // Waits for the final close of the socket and returns everything before it.
  std::vector<std::string> until_ended(std::chrono::milliseconds limit = 20s);
  // Nothing arrives within `window`.
  bool quiet_for(std::chrono::milliseconds window);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> items;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline constexpr std::string_view kOpen = R"({"type":"open"})";
inline constexpr std::string_view kEnded =
    R"({"type":"close","code":1006,"reason":"Agent connection ended"})";
std::string message_json(std::string_view bytes);

}  // namespace orbivel_desktop::transport::testing
