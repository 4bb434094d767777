// The stream bridge of a relayed attachment exchange: websocket messages to and from the
// in-memory pipe whose other end the attachment routes read and write.
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "relay/connector.hpp"

namespace orbivel_agent::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Result = support::Expected<void, Error>;

constexpr std::size_t kReadBuffer = 32 * 1024;

asio::awaitable<Result> gateway_to_pipe(RelaySocket& socket, net::ByteStream& pipe,
                                        std::size_t limit) {
  for (;;) {
    auto message = co_await socket.read();
    if (!message) co_return support::unexpected(message.error());
    // The end of the stream, or a text message: the request is complete.
    if (!*message || !(*message)->binary) co_return Result{};
    const std::string& bytes = (*message)->data;
    if (bytes.size() > limit) {
      co_return support::unexpected(Error("Condition failed: `b.len() <= 64 * 1024`"));
    }
    if (bytes.empty()) continue;
    const asio::const_buffer buffer(bytes.data(), bytes.size());
    auto written = co_await pipe.write(std::span(&buffer, 1));
    if (!written) co_return support::unexpected(Error(written.error().message()));
  }
}

asio::awaitable<Result> pipe_to_gateway(RelaySocket& socket, net::ByteStream& pipe) {
  std::array<char, kReadBuffer> buffer;
  for (;;) {
    auto n = co_await pipe.read_some(buffer);
    if (!n) co_return support::unexpected(Error(n.error().message()));
    if (*n == 0) {
      co_await socket.close(1000, "");
      co_return Result{};
    }
    auto sent =
        co_await socket.write(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n));
    if (!sent) co_return support::unexpected(sent.error());
  }
}

}  // namespace

asio::awaitable<Result> bridge(RelaySocket& socket, net::ByteStream& pipe,
                               std::function<void()> end_of_input, std::size_t limit) {
  auto first = co_await (gateway_to_pipe(socket, pipe, limit) || pipe_to_gateway(socket, pipe));
  // Whichever side ended first ends the bridge; the handler then sees its input end.
  if (end_of_input) end_of_input();
  co_return std::visit([](auto& result) -> Result { return std::move(result); }, first);
}

}  // namespace orbivel_agent::relay
