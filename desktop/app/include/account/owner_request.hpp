// One request to this computer's agent over its owner API: TLS pinned to the agent's own
// certificate, the owner token as the bearer, one connection per request, closed after the
// reply. The linking run, the owner views and pairing each give it their own limits and
// sentences and read the status themselves.
//
// The owner token is a secret: it goes into the request head on the pinned connection and
// nowhere else (no log, no event, no page).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "supervisor/records.hpp"
#include "support/error.hpp"

namespace orbivel_desktop::account::owner_api {

struct Limits {
  std::chrono::steady_clock::duration time;  // connect, write and read together
  std::uint64_t max_body = 0;
  std::string_view timed_out;    // the sentence when `time` passed
  std::string_view unreachable;  // the sentence when the request could not be written
};

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// Whether `address` is an IP literal and port on loopback (127.0.0.0/8, ::1); nothing when it
// is no socket address at all (a host name, a missing port).
std::optional<bool> loopback_address(std::string_view address);

// "{method} {path} HTTP/1.1", Host, Authorization, Content-Type, Content-Length and Connection
// lines, each ended by CR LF, then the empty line.
std::string request_head(std::string_view method, std::string_view path, std::string_view authority,
                         std::string_view owner_token, std::size_t body_length);

// The exchange itself; the connection must carry its owner credential. Failures of the TLS
// connection and of the response reader come back as their own sentences.
boost::asio::awaitable<support::Result<Reply>> exchange(
    const supervisor::AgentConnection& connection, std::string method, std::string path,
    std::string body, Limits limits);

}  // namespace orbivel_desktop::account::owner_api
