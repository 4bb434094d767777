// The `account` commands: a client of a running agent's owner API.
//
// The commands never touch the account record themselves. The entry starts a child agent
// (`serve --managed --reuse`), which serves or reports the agent already serving; the client
// reads the child's first output line (the runtime record), then drives the owner API of the
// agent it names over TLS on the loopback interface, one request at a time, and prints plain
// lines on standard output. A shutdown signal that comes first ends the command at once, as a
// success, with nothing more printed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "data_directory/error.hpp"
#include "instance/record.hpp"
#include "net/http_stream.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::account::cli {

struct ListRequests {};
struct Decide {
  std::string request_id;  // canonical UUID text, checked by the command line
  std::string code;        // six digits, checked by the command line
  bool approve = false;
};
struct RotateCredential {};
using Management = std::variant<ListRequests, Decide, RotateCredential>;

struct Settings {
  using Duration = std::chrono::steady_clock::duration;
  Duration record_wait = std::chrono::seconds(30);  // the child's first line
  Duration request = std::chrono::seconds(10);      // one owner request
  Duration decision = std::chrono::seconds(60);     // one decision request
  Duration link_wait = std::chrono::seconds(660);
  Duration link_poll = std::chrono::seconds(1);
  Duration refresh_wait = std::chrono::seconds(12);
  Duration refresh_poll = std::chrono::milliseconds(500);
  Duration rotation_wait = std::chrono::seconds(30);
  Duration rotation_poll = std::chrono::milliseconds(500);
};

// Where the command's lines go (one call per line, without its line feed).
using Print = std::function<void(std::string_view line)>;

using Result = support::Expected<void, Error>;
using Body = std::function<boost::asio::awaitable<Result>(const instance::Record&)>;

// Reads the runtime record from the child's standard output (null: the child has none) and runs
// `body` with it, raced against `shutdown`; a shutdown that comes first is a success.
boost::asio::awaitable<Result> with_agent(net::ByteStream* child_output,
                                          boost::asio::awaitable<void> shutdown, Body body,
                                          Settings settings = {});

// `account link`.
boost::asio::awaitable<Result> link(net::ByteStream* child_output,
                                    boost::asio::awaitable<void> shutdown, Print print,
                                    Settings settings = {});
// `account requests`, `approve`, `reject` and `rotate-credential`.
boost::asio::awaitable<Result> manage(net::ByteStream* child_output,
                                      boost::asio::awaitable<void> shutdown, Management management,
                                      Print print, Settings settings = {});

// One owner request to the agent the record names: a POST of `body`, or a GET without one.
// The reply's JSON value.
boost::asio::awaitable<support::Expected<support::json::Value, Error>> owner_json(
    const instance::Record& record, std::string path, std::optional<support::json::Value> body,
    const Settings& settings);

// A request listing newer than the one the agent held when this was called.
boost::asio::awaitable<support::Expected<support::json::Value, Error>> fresh_requests(
    const instance::Record& record, const Settings& settings);

}  // namespace orbivel_agent::account::cli
