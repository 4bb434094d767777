// A hosted relay gateway standing in on loopback, for tests of the relay connector.
//
// It serves "ws://127.0.0.1:<port>/relay/api/v1/agent" (the agent's control websocket, whose
// bearer ticket it records) and ".../streams" (one websocket per announced stream, whose bearer
// stream key names it). A test sends control messages to the current control websocket and
// plays the device on each stream. Calls block, each within its time limit.
//
// The gateway lives below the control plane's own address, so every other request is passed on
// to the fake control plane at `upstream_port`: an account link whose base address is this
// gateway's `base_url` reaches both.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbivel_fakes {

using namespace std::chrono_literals;

struct GatewayMessage {
  bool binary = true;
  std::string data;
};

// One stream websocket the agent opened.
class RelayStream {
 public:
  struct State;
  explicit RelayStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void send_binary(std::string bytes);
  void send_text(std::string text);
  // The agent's next message; nothing once its side has ended or the limit passed.
  std::optional<GatewayMessage> receive(std::chrono::milliseconds limit = 5s);
  // Whether the agent's side ended (with a close frame or without) within the limit; messages
  // still unread are skipped.
  bool wait_ended(std::chrono::milliseconds limit = 5s);
  bool closed_with_frame() const;

 private:
  std::shared_ptr<State> state_;
};

class FakeRelayGateway {
 public:
  explicit FakeRelayGateway(std::uint16_t upstream_port = 0);
  ~FakeRelayGateway();
  FakeRelayGateway(const FakeRelayGateway&) = delete;
  FakeRelayGateway& operator=(const FakeRelayGateway&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/control-plane".
  std::string base_url() const;

  // --- The control websocket ----------------------------------------------------------------
  // Waits until `count` control websockets have been opened in all; their bearer tickets.
  bool wait_for_controls(std::size_t count, std::chrono::milliseconds limit = 10s) const;
  std::vector<std::string> tickets() const;
  // Waits until the latest control websocket has ended on the agent's side.
  bool wait_control_ended(std::chrono::milliseconds limit = 10s) const;
  // To the latest control websocket.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void ping();
  // Cuts the latest control websocket without a close frame.
  void drop_control();

  // --- Streams --------------------------------------------------------------------------------
  // The stream the agent opened with this key, once it has (nothing after the limit).
  std::shared_ptr<RelayStream> wait_for_stream(const std::string& key,
                                               std::chrono::milliseconds limit = 5s);
  // Stream websockets opened so far.
  std::size_t streams_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbivel_fakes
