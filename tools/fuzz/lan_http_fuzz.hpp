// Shared by the LAN reader targets: runs one reader coroutine over a scripted stream that cuts
// the input into pieces, so reads split heads at every place the fuzzer finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/async/testing/run.hpp"
#include "testing/scripted_stream.hpp"

namespace orbivel_fuzz {

// The first byte of the input gives the piece size (1 to 64 bytes); the rest is the stream.
inline std::vector<std::string> pieces_of(const std::uint8_t* data, std::size_t size,
                                          std::string_view& stream) {
  std::size_t piece = size == 0 ? 1 : (data[0] % 64) + 1;
  stream = size == 0 ? std::string_view()
                     : std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  return orbivel_agent::testing::ScriptedStream::split(stream, piece);
}

}  // namespace orbivel_fuzz
