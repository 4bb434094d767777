/*
 * Buffers what is read from a transport so that callers can take it in pieces of their own size.
 * Bytes before start_ in buffer_ are consumed, the rest are still unread; filling appends to the
 * end and consuming moves start_ forward. Failures and timeouts come back as error values, and a
 * fill of zero bytes means the stream has ended.
 */
#include "net/http_stream.hpp"

#include "support/async/timeout.hpp"

namespace orbivel_agent::net {
namespace {

// How much one read asks of the transport: a request head fits, a body streams in such pieces.
constexpr std::size_t kReadChunk = 8192;

Error io_error(const boost::system::error_code& error) {
  return http_error(kHttpIo, error.message());
}

}  // namespace

void HttpStream::consume(std::size_t n) {
  // Clamped to the unread bytes, so start_ can't pass the end of the buffer.
  start_ += std::min(n, buffer_.size() - start_);
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

void HttpStream::replay(std::string_view consumed) {
  // Puts the given text in place of the consumed prefix, directly before the unread bytes. If
  // consume has already emptied the buffer, start_ is 0 and this is a plain insertion.
  buffer_.replace(0, start_, consumed);
  start_ = 0;
}

boost::asio::awaitable<support::Expected<std::size_t, Error>> HttpStream::fill(
    Clock::time_point deadline) {
  return fill_for(deadline);
}

boost::asio::awaitable<support::Expected<std::size_t, Error>> HttpStream::fill() {
  return fill_for(std::nullopt);
}

boost::asio::awaitable<support::Expected<std::size_t, Error>> HttpStream::fill_for(
    std::optional<Clock::time_point> deadline) {
  // Consumed bytes are dropped before the buffer grows, so it never holds more than one
  // unconsumed stretch plus one chunk.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  std::size_t old_size = buffer_.size();
  // The read writes straight into the enlarged tail, which is trimmed afterwards: with 100 unread
  // bytes and 300 received, the size goes from 100 to 8292 to 400. Resizing may move the storage,
  // so views taken before a fill must not be used after it.
  buffer_.resize(old_size + kReadChunk);
  std::span<char> into(buffer_.data() + old_size, kReadChunk);
  support::Expected<std::size_t, boost::system::error_code> read = std::size_t{0};
  if (deadline) {
    // A deadline already past becomes a zero wait rather than a negative one.
    auto remaining = std::max(*deadline - Clock::now(), Clock::duration::zero());
    auto within = co_await support::async::with_timeout(transport_.read_some(into), remaining);
    if (!within) {
      // Drops the unfilled chunk, which would otherwise pass for received data.
      buffer_.resize(old_size);
      co_return support::unexpected(http_error(kHttpTimedOut, "HTTP headers timed out"));
    }
    read = std::move(*within);
  } else {
    read = co_await transport_.read_some(into);
  }
  buffer_.resize(old_size + (read ? *read : 0));
  if (!read) co_return support::unexpected(io_error(read.error()));
  co_return *read;
}

// Uses buffered bytes first and fills only when none are left. Surplus bytes stay buffered for the
// next reader, and a length of 0 returns without reading. On an error, into may hold part of the
// body.
boost::asio::awaitable<support::Expected<void, Error>> HttpStream::read_exact(std::string& into,
                                                                              std::size_t length) {
  into.clear();
  while (into.size() < length) {
    if (buffered().empty()) {
      auto filled = co_await fill();
      SUPPORT_CO_RETURN_IF_ERROR(filled);
      if (*filled == 0) {
        co_return support::unexpected(http_error(kHttpUnexpectedEnd, "incomplete HTTP body"));
      }
    }
    const std::string_view available = buffered().substr(0, length - into.size());
    into.append(available);
    consume(available.size());
  }
  co_return support::Expected<void, Error>();
}

boost::asio::awaitable<support::Expected<void, Error>> HttpStream::write(
    std::span<const boost::asio::const_buffer> buffers, Clock::duration limit) {
  // The limit covers the whole write. The outer result tells whether time ran out, the inner one
  // whether the transport failed.
  auto written = co_await support::async::with_timeout(transport_.write(buffers), limit);
  if (!written) {
    co_return support::unexpected(http_error(kHttpTimedOut, "HTTP response timed out"));
  }
  if (!*written) co_return support::unexpected(io_error(written->error()));
  co_return support::Expected<void, Error>();
}

}  // namespace orbivel_agent::net
