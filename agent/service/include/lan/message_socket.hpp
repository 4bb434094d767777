// One websocket after its handshake, as the agent-protocol connection uses it: whole messages in,
// binary messages out, one close frame. The websocket library stays behind this interface.
//
// All calls are made from the connection's own strand; at most one read and one write or close
// are outstanding at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "data_directory/error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::lan {

struct SocketMessage {
  bool binary = true;  // else a text message
  std::string data;
};

class MessageSocket {
 public:
  virtual ~MessageSocket() = default;

  // The next whole message; nothing when the peer ended the stream; an error when reading failed,
  // including a message over the current size limit.
  virtual boost::asio::awaitable<support::Expected<std::optional<SocketMessage>, Error>> read() = 0;
  // Writes one binary message and flushes it.
  virtual boost::asio::awaitable<support::Expected<void, Error>> write(
      std::span<const std::uint8_t> message) = 0;
  // Writes binary messages in order and flushes them, as `write` would one after another; a
  // socket may send them together. Stops at the first failure.
  virtual boost::asio::awaitable<support::Expected<void, Error>> write_all(
      std::span<const std::vector<std::uint8_t>> messages);
  // Writes one close frame; failures are ignored and the peer's answer is not awaited for long.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  // The size limit of messages read from now on.
  virtual void set_read_limit(std::size_t bytes) = 0;
  // Cuts the transport at once: pending operations end with an error.
  virtual void abort() = 0;
};

}  // namespace orbivel_agent::lan
