/*
 * Plays the browser's part of a sign-in with real loopback connections. The opener parses the
 * address, obtains a code and starts a thread; that thread runs the optional step and the script,
 * then makes the connections one after another and stores the results. One mutex guards the state
 * shared by the test and these threads. The accessors and reset() join the threads first, so they
 * see finished visits.
 */
#include "browser.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

namespace orbivel_desktop::account::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The first match wins, and an absent name gives the same empty string as an empty value.
std::string Visit::member(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

std::string Visit::answer() const {
  return "GET /auth/callback?code=" + code + "&state=" + member("state") +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string exchange_on_loopback(std::uint16_t port, const Connection& connection) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return {};
  if (!connection.bytes.empty()) asio::write(socket, asio::buffer(connection.bytes), ec);
  // Only the sending side is closed, so the listener's reply can still be read below.
  if (connection.end_after) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply;
  char chunk[4096];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    // Appended before the error is checked, so whatever arrived before the close is kept; the
    // close itself shows up as an error and ends the loop.
    reply.append(chunk, n);
    if (ec) break;
  }
  return reply;
}

Browser::~Browser() {
  // Joins the threads while the members they use still exist; destroying a joinable std::thread
  // would terminate the process.
  visits();
}

void Browser::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void Browser::refuse_to_open() {
  std::lock_guard lock(mutex_);
  refuse_ = true;
}

void Browser::before_script(std::function<void(const Visit&)> step) {
  std::lock_guard lock(mutex_);
  before_ = std::move(step);
}

Opener Browser::opener() {
  return [this](std::string_view url) -> support::Result<void> {
    Visit visit;
    visit.url = std::string(url);
    auto parsed = boost::urls::parse_uri(url);
    if (parsed) {
      for (auto param : parsed->params()) visit.query.emplace_back(param.key, param.value);
      if (auto redirect = boost::urls::parse_uri(visit.member("redirect_uri"))) {
        visit.port = redirect->port_number();
      }
    }
    std::lock_guard lock(mutex_);
    if (refuse_) {
      // No thread follows a refused address, so the visit is recorded here, without a code.
      visits_.push_back(std::move(visit));
      return support::fail("test.failure", "Could not open system application");
    }
    visit.code = identity_.issue_authorization_code(visit.member("code_challenge"));
    // The thread gets its own copy of the visit and the opener returns at once, leaving the caller
    // free to serve the redirect.
    threads_.emplace_back([this, visit] { follow(visit); });
    return {};
  };
}

void Browser::follow(Visit visit) {
  Script script;
  std::function<void(const Visit&)> before;
  {
    // Copied under the lock and run outside it, so a slow step or script does not block the
    // opener.
    std::lock_guard lock(mutex_);
    script = script_;
    before = before_;
  }
  if (before) before(visit);
  std::vector<Connection> connections =
      script ? script(visit) : std::vector<Connection>{{visit.answer()}};
  for (const Connection& connection : connections) {
    const auto start = std::chrono::steady_clock::now();
    std::string reply = exchange_on_loopback(visit.port, connection);
    const auto lasted = std::chrono::steady_clock::now() - start;
    // Taken only after the exchange, since an idle connection can last until the listener gives
    // up.
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
    durations_.push_back(lasted);
  }
  std::lock_guard lock(mutex_);
  visits_.push_back(std::move(visit));
}

std::vector<Visit> Browser::visits() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out under the lock but joined without it: follow() needs the mutex to
    // finish, so joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  std::lock_guard lock(mutex_);
  return visits_;
}

void Browser::reset() {
  // Joined before clearing, or a late thread would add its results to the emptied lists.
  visits();
  std::lock_guard lock(mutex_);
  script_ = nullptr;
  before_ = nullptr;
  refuse_ = false;
  visits_.clear();
  replies_.clear();
  durations_.clear();
}

std::vector<std::string> Browser::replies() {
  visits();
  std::lock_guard lock(mutex_);
  return replies_;
}

std::vector<std::chrono::steady_clock::duration> Browser::durations() {
  visits();
  std::lock_guard lock(mutex_);
  return durations_;
}

}  // namespace orbivel_desktop::account::testing
