/*
 * Turns a chosen endpoint into the transport's own route type and rewrites a hello frame for the
 * relay. The ticket, proof and grant id that transport_route() stores in the route are what
 * relay_hello() later needs.
 */
#include "computers/transport_route.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "libclient/relay.hpp"

namespace orbivel_desktop::computers {

transport::Route transport_route(Endpoint endpoint, std::optional<std::string> pin) {
  if (auto* direct = std::get_if<DirectEndpoint>(&endpoint)) {
    return transport::DirectRoute{std::move(direct->address), std::move(pin)};
  }
  // Endpoint must hold a RelayEndpoint by now; std::get throws for another alternative.
  auto& relayed = std::get<RelayEndpoint>(endpoint);
  auto authorization = std::make_shared<transport::RelayAuthorization>(
      transport::RelayAuthorization{relayed.authorization->ticket, relayed.authorization->proof,
                                    relayed.authorization->grant_id});
  return transport::RelayRoute{std::move(relayed.address), std::move(pin),
                               std::move(authorization)};
}

std::optional<std::string> relay_hello(std::string_view frame,
                                       const transport::RelayAuthorization& relay) {
  // The last field is 0 because the transport's authorization carries only the other three.
  const libclient::relay::RelayAuthorization authorization{relay.ticket, relay.proof,
                                                           relay.grant_id, 0};
  auto rewritten = libclient::relay::relay_hello_frame(
      std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()), authorization);
  // On failure no frame is returned, not even the one passed in.
  if (!rewritten) return std::nullopt;
  return std::string(rewritten->begin(), rewritten->end());
}

}  // namespace orbivel_desktop::computers
