// A stand-in for a running agent's TLS port on 127.0.0.1: it presents a given certificate and
// answers the agent protocol's hello as told. Runs on its own thread until destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_protocol_contracts/rpc/connection.hpp"

namespace orbivel_agent::testing {

class FakeAgent {
 public:
  enum class Answer {
    welcome,                 // a Welcome of protocol 3.1
    text_ping_then_welcome,  // a text message and a ping first
    welcome_of_major_4,
    pong,     // an envelope that is not a Welcome
    garbage,  // a binary message that is no frame
    close_before_welcome,
    stall_websocket,  // completes TLS, never answers the websocket handshake
  };

  FakeAgent(const std::string& cert_pem, const std::string& key_pem, Answer answer);
  ~FakeAgent();

  std::string addr() const;  // "127.0.0.1:<port>"
  int connections() const;
  std::optional<agent_protocol_contracts::rpc::Hello> hello() const;
  // Waits (up to `limit`) for the client's close message: whether it came without a code.
  bool closed_without_code(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;  // coroutines on its own thread point into it
};

}  // namespace orbivel_agent::testing
