/*
 * Sorts a connection by its first line, whose first two whitespace-separated tokens are taken as
 * method and target, and tells whether a peer address is loopback. A line that matches no route,
 * even an empty one, goes to the websocket.
 */
#include "lan/dispatch.hpp"

#include <array>

namespace orbivel_agent::lan {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view next_token(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  std::string_view token = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return token;
}

}  // namespace

Surface choose_surface(std::string_view first_line) {
  std::string_view rest = first_line;
  const std::string_view method = next_token(rest);
  const std::string_view target = next_token(rest);
  // A bare prefix test would also catch /v1/accounts.
  if (target == "/v1/account" || target.starts_with("/v1/account/")) return Surface::owner_account;
  if (target.starts_with("/v1/pairing/") || target.starts_with("/v2/pairing/") ||
      target.starts_with("/v1/access/")) {
    return Surface::pairing;
  }
  static constexpr std::array<std::string_view, 5> kAttachmentMethods = {"GET", "PUT", "POST",
                                                                         "DELETE", "OPTIONS"};
  // Method and target must both match: HEAD /v1/sessions/a still falls through to the websocket.
  if (target.starts_with("/v1/sessions/")) {
    for (auto m : kAttachmentMethods) {
      if (method == m) return Surface::attachments;
    }
  }
  return Surface::websocket;
}

bool is_loopback_peer(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace orbivel_agent::lan
