// A device's websocket to the agent: TLS pinned to the agent certificate's fingerprint (the
// lowercase hex SHA-256 of its DER), one Envelope per binary message.
//
// Calls block; each gives up after the socket's time limit, so a test never hangs on a silent
// agent (a limit that runs out reports the socket ended with `timed_out`).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_protocol_contracts/rpc/envelope.hpp"

namespace device_kit {

using agent_protocol_contracts::rpc::Envelope;

// How a socket ended: a close frame (with its code and reason), or the transport ending
// without one.
struct Ended {
  std::optional<std::uint16_t> close_code;
  std::string reason;
  bool timed_out = false;
  std::string error;  // the transport's account, for test failure messages
};

// One received message: an envelope, or the raw bytes of a message that is not a frame.
struct RawMessage {
  bool binary = true;
  std::string data;
};
using Received = std::variant<Envelope, RawMessage, Ended>;

class DeviceSocket {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string fingerprint;  // empty: accept any certificate (only for probing the baseline)
    std::string target = "/";
    std::chrono::milliseconds time_limit{10000};
    // The local address to connect from (127.0.0.2 and on are this computer's too); empty: the
    // system's choice.
    std::string source;
  };

  // Connects, completes TLS and the websocket handshake; the error text otherwise.
  static std::variant<DeviceSocket, std::string> connect(const Options& options);

  DeviceSocket(DeviceSocket&&) noexcept;
  DeviceSocket& operator=(DeviceSocket&&) noexcept;
  ~DeviceSocket();

  bool send(const Envelope& envelope);
  bool send_binary(std::string_view bytes);
  bool send_text(std::string_view text);
  // Writes the bytes onto the TLS stream as they are, for frames the websocket itself would
  // never send (a bare head, a frame of a chosen size).
  bool send_raw(std::string_view bytes);

  Received receive();
  // The next envelope; nothing when the socket ended or a non-frame message came.
  std::optional<Envelope> receive_envelope();
  // Reads until the socket ends, failing the expectation of silence if anything else arrives.
  Ended receive_end();

  void close();

 private:
  struct Impl;
  explicit DeviceSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace device_kit
