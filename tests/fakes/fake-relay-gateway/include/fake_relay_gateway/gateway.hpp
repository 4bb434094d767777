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
//
// Devices reach it on a port of their own over TLS, as the desktop dials the hosted gateway:
// "wss://127.0.0.1:<device_port>/relay/api/v1/connect" with the relay ticket in the header
// "x-orbivel-relay-ticket". A ticket the test admitted (once, as the control plane issued it) is
// announced to the agent as a session stream bound to the ticket's binding; once the agent has
// opened that stream the device's websocket is accepted and the two are joined, each message
// passed on unchanged. An unknown ticket is refused with 403, any other request with 404.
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

  // --- Devices --------------------------------------------------------------------------------
  // Starts the device side with this certificate chain and key (PEM), on `port` (0: any free
  // one).
  void serve_devices(const std::string& certificate_chain_pem, const std::string& key_pem,
                     std::uint16_t port = 0);
  std::uint16_t device_port() const;
  // A ticket the control plane issued, good for one device connection, and its binding (the
  // JSON object text of the ticket reply's "binding").
  void admit(std::string ticket, std::string binding);
  // Devices joined to an agent stream, and device requests refused, so far.
  std::size_t devices_joined() const;
  std::size_t devices_refused() const;
  // Cuts every joined device and its agent stream without close frames, as a gateway that goes
  // away does; the control websocket stays.
  void drop_devices();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbivel_fakes
