/*
 * Supplies the archive code with bytes through a pull chain: FdSource reads a descriptor, and
 * GzipSource pulls from another ByteSource and inflates what it gets. A read returns the number of
 * bytes it placed, which can be fewer than asked for, and 0 for a non-empty buffer means there is
 * no more data. read_full hides the short reads from callers that need whole blocks.
 */
#include "orbivel_adapter_manager/archive/byte_source.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace orbivel_adapter_manager::archive {

Expected<std::size_t> FdSource::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(std::string("read archive: ") + std::strerror(errno));
  }
}

struct GzipSource::State {
  z_stream stream{};
  std::array<std::uint8_t, 32768> buffer{};
  bool input_ended = false;
};

GzipSource::GzipSource(ByteSource& input, std::uint64_t limit)
    : input_(input), state_(new State), limit_(limit) {
  // 16 + MAX_WBITS: a gzip wrapper only, never raw deflate or zlib.
  if (inflateInit2(&state_->stream, 16 + MAX_WBITS) != Z_OK) finished_ = true;
}

GzipSource::~GzipSource() {
  inflateEnd(&state_->stream);
  delete state_;
}

Expected<std::size_t> GzipSource::read(std::span<std::uint8_t> out) {
  if (finished_ || out.empty()) return 0;
  // The limit counts decompressed bytes over the life of the object. Once it is used up, reads
  // return 0, just as at the end of the stream.
  const std::uint64_t room = limit_ - produced_;
  if (room == 0) return 0;
  if (out.size() > room) out = out.first(static_cast<std::size_t>(room));
  z_stream& z = state_->stream;
  z.next_out = out.data();
  const uInt want = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
  z.avail_out = want;
  // Repeats until inflate yields at least one byte, since returning 0 after, say, only the gzip
  // header was consumed would look like the end of the data.
  while (z.avail_out == want) {
    if (z.avail_in == 0 && !state_->input_ended) {
      auto n = input_.read(state_->buffer);
      SUPPORT_RETURN_IF_ERROR(n);
      if (*n == 0) state_->input_ended = true;
      z.next_in = state_->buffer.data();
      z.avail_in = static_cast<uInt>(*n);
    }
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      finished_ = true;
      break;
    }
    // With the input ended and no progress possible, the stream was cut short. Before that point
    // Z_BUF_ERROR only means that more input is needed.
    if (rc == Z_BUF_ERROR && state_->input_ended) return fail("unexpected end of gzip stream");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(std::string("invalid gzip stream: ") + (z.msg ? z.msg : "corrupt data"));
    }
  }
  const std::size_t produced = want - z.avail_out;
  produced_ += produced;
  return produced;
}

Expected<std::size_t> read_full(ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = source.read(out.subspan(filled));
    SUPPORT_RETURN_IF_ERROR(n);
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

}  // namespace orbivel_adapter_manager::archive
