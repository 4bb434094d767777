// A system browser standing in for the real one during sign-in: the opener records the address
// it was given and, on a thread of its own, does what the browser and the identity provider
// would do with it - the provider issues a code for the address's challenge, and the browser
// sends the redirect to the loopback listener named by `redirect_uri`. A script decides which
// requests reach the listener, so stray, hostile and broken callers can be played too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/sign_in.hpp"
#include "fake_control_plane/control_plane.hpp"

namespace orbivel_desktop::account::testing {

// One address the browser was asked to open, as the browser reads it.
struct Visit {
  std::string url;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::uint16_t port = 0;                                  // of the redirect address
  std::string code;                                        // issued for this visit's challenge

  std::string member(std::string_view name) const;
  // "GET /auth/callback?code=<code>&state=<state> HTTP/1.1" with a Host header.
  std::string answer() const;
};

// What the browser does on one connection to the listener: send these bytes (none: stay idle
// until the listener gives up) and read the reply until the listener closes.
struct Connection {
  std::string bytes;
  bool end_after = false;  // the browser ends its side once the bytes are out
};

class Browser {
 public:
  using Script = std::function<std::vector<Connection>(const Visit&)>;

  explicit Browser(orbivel_fakes::FakeControlPlane& identity) : identity_(identity) {}
  ~Browser();

  // Follows every address with `script` (by default: the one right answer).
  void set_script(Script script);
  // The opener cannot start.
  void refuse_to_open();
  // Runs `step` on the browser's thread after the address was read and before the script.
  void before_script(std::function<void(const Visit&)> step);

  Opener opener();
  // Waits for the browser's threads and forgets everything, the script and refusal included.
  void reset();

  // Waits for the browser's threads, then answers what they saw.
  std::vector<Visit> visits();
  // The raw replies of the listener, in the order the connections were made.
  std::vector<std::string> replies();
  // How long each of those connections lasted, from the connect to the listener's close.
  std::vector<std::chrono::steady_clock::duration> durations();

 private:
  void follow(Visit visit);

  orbivel_fakes::FakeControlPlane& identity_;
  std::mutex mutex_;
  Script script_;
  std::function<void(const Visit&)> before_;
  bool refuse_ = false;
  std::vector<Visit> visits_;
  std::vector<std::string> replies_;
  std::vector<std::chrono::steady_clock::duration> durations_;
  std::vector<std::thread> threads_;
};

// Sends `bytes` on a new connection to 127.0.0.1:`port` and reads until the peer closes; "" when
// no connection could be made.
std::string exchange_on_loopback(std::uint16_t port, const Connection& connection);

}  // namespace orbivel_desktop::account::testing
