// How a connection reached the agent, which decides what it may present at admission.
#pragma once

#include <memory>
#include <string_view>

#include "relay_grants/binding.hpp"

namespace orbivel_agent::access {

class Peer {
 public:
  // A TCP connection to one of the agent's listeners.
  static Peer direct(bool loopback) { return Peer(loopback, nullptr); }
  // A stream the hosted relay announced with this binding.
  static Peer relayed(std::shared_ptr<const orbivel_relay_grants::Binding> binding) {
    return Peer(false, std::move(binding));
  }

  bool is_relayed() const { return binding_ != nullptr; }
  // Only a process on this computer, talking to it directly, may use the local token.
  bool allows_local_token() const { return !binding_ && loopback_; }
  const orbivel_relay_grants::Binding* binding() const { return binding_.get(); }

  // Whether the token is of the kind this path carries: a relayed stream only the relay proof
  // made for its own binding (grant, route and expiry); a direct connection anything but a relay
  // proof. The proof's signature is checked later, against the access table.
  bool accepts(std::string_view token) const;

 private:
  Peer(bool loopback, std::shared_ptr<const orbivel_relay_grants::Binding> binding)
      : loopback_(loopback), binding_(std::move(binding)) {}

  bool loopback_ = false;
  std::shared_ptr<const orbivel_relay_grants::Binding> binding_;
};

}  // namespace orbivel_agent::access
