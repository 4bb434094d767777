// Connection messages: the client's Hello, the agent's Welcome, Ping and Pong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent_protocol_contracts/rpc/errors.hpp"

namespace agent_protocol_contracts::rpc {

struct Hello {
  std::uint32_t protocol_major = 0;
  std::uint32_t protocol_minor = 0;
  std::string token;
  std::string client_kind;  // chosen by the client, e.g. "desktop-discovery"
  std::string device_id;
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  std::uint32_t protocol_major = 0;  // field 3
  std::uint32_t protocol_minor = 0;  // field 4
  std::vector<Capability> capabilities;
  bool operator==(const Welcome&) const = default;
};

struct Ping {
  std::uint64_t nonce = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::uint64_t nonce = 0;  // the nonce of the Ping it answers
  bool operator==(const Pong&) const = default;
};

}  // namespace agent_protocol_contracts::rpc
