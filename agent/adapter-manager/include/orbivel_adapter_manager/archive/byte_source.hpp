// Streams of outside bytes that the archive readers pull from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::archive {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills part of `out`; 0 only at the end of the stream.
  virtual Expected<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Reads an open file descriptor through a buffer of its own.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Expected<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

// One gzip member (RFC 1952) decoded from `input`, read through a 32,768-byte buffer. At most
// `limit` decoded bytes are handed out; `limit_reached` says whether the stream went that far.
class GzipSource : public ByteSource {
 public:
  GzipSource(ByteSource& input, std::uint64_t limit);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  Expected<std::size_t> read(std::span<std::uint8_t> out) override;
  bool limit_reached() const { return produced_ >= limit_; }

 private:
  struct State;
  ByteSource& input_;
  State* state_;
  std::uint64_t limit_;
  std::uint64_t produced_ = 0;
  bool finished_ = false;
};

// Reads up to `out.size()` bytes, fewer only at the end of the stream.
Expected<std::size_t> read_full(ByteSource& source, std::span<std::uint8_t> out);

}  // namespace orbivel_adapter_manager::archive
