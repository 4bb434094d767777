/*
 * Sends a batch of messages one after another, stopping at the first failed write and handing its
 * error to the caller.
 */
#include "lan/message_socket.hpp"

namespace orbivel_agent::lan {

boost::asio::awaitable<support::Expected<void, Error>> MessageSocket::write_all(
    std::span<const std::vector<std::uint8_t>> messages) {
  for (const auto& message : messages) {
    auto written = co_await write(message);
    if (!written) co_return written;
  }
  co_return support::Expected<void, Error>();
}

}  // namespace orbivel_agent::lan
