// The byte stream under the plain-HTTP surfaces of the agent's port (attachments, pairing and
// device access, the owner API), whatever carries it: a TLS connection, the same connection with
// its first line replayed, or the in-memory pipe of a relayed request.
//
// The readers and writers of these surfaces see only ByteStream, so they compile without TLS or
// websocket code; the connection code wraps its own stream with AsioByteStream in the one
// translation unit that knows the stream type.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "net/http_error.hpp"
#include "support/expected.hpp"

namespace orbivel_agent::net {

using Clock = std::chrono::steady_clock;

// One connection's bytes in both directions.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // At least one byte into `into`, or 0 at the end of the stream. Cancellable.
  virtual boost::asio::awaitable<support::Expected<std::size_t, boost::system::error_code>>
  read_some(std::span<char> into) = 0;

  // All of `buffers`, in order, pushed down through every layer of buffering (so a TLS record is
  // on its way once this returns). Cancellable; a cancelled write may have sent part.
  virtual boost::asio::awaitable<support::Expected<void, boost::system::error_code>> write(
      std::span<const boost::asio::const_buffer> buffers) = 0;
};

// ByteStream over any Asio stream (a socket, an ssl::stream, a pipe end). A peer that closes a
// TLS connection without its close message ends the stream like one that does.
template <typename AsyncStream>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(AsyncStream& stream) : stream_(stream) {}

  boost::asio::awaitable<support::Expected<std::size_t, boost::system::error_code>> read_some(
      std::span<char> into) override {
    namespace asio = boost::asio;
    auto [error, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) co_return 0;
    if (error) co_return support::unexpected(error);
    co_return n;
  }

  boost::asio::awaitable<support::Expected<void, boost::system::error_code>> write(
      std::span<const boost::asio::const_buffer> buffers) override {
    namespace asio = boost::asio;
    auto [error, n] =
        co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (error) co_return support::unexpected(error);
    co_return support::Expected<void, boost::system::error_code>();
  }

 private:
  AsyncStream& stream_;
};

// A ByteStream with its read buffer: the bytes received and not yet consumed. Readers take from
// the buffer first and ask the transport only when it runs dry, so bytes that arrived after a
// line (the next header, the body) wait here for the next reader.
class HttpStream {
 public:
  explicit HttpStream(ByteStream& transport) : transport_(transport) {}

  ByteStream& transport() { return transport_; }

  std::string_view buffered() const { return std::string_view(buffer_).substr(start_); }
  void consume(std::size_t n);
  // Puts bytes already consumed back in front of the buffer: the connection dispatcher reads the
  // first line to choose a surface, and the surface reads the request from its first byte.
  void replay(std::string_view consumed);

  // Reads what the transport has into the buffer: the number of bytes added, 0 at the end of
  // the stream. The first form gives up with "HTTP headers timed out" once `deadline` passes.
  boost::asio::awaitable<support::Expected<std::size_t, Error>> fill(Clock::time_point deadline);
  boost::asio::awaitable<support::Expected<std::size_t, Error>> fill();

  // Exactly `length` bytes into `into` (replacing what it held), from the buffer first; the
  // failure "incomplete HTTP body" when the stream ends before. No time limit of its own.
  boost::asio::awaitable<support::Expected<void, Error>> read_exact(std::string& into,
                                                                    std::size_t length);

  // Writes the buffers to the transport within `limit`.
  boost::asio::awaitable<support::Expected<void, Error>> write(
      std::span<const boost::asio::const_buffer> buffers, Clock::duration limit);

 private:
  boost::asio::awaitable<support::Expected<std::size_t, Error>> fill_for(
      std::optional<Clock::time_point> deadline);

  ByteStream& transport_;
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace orbivel_agent::net
