/*
 * Reads a file through one fixed buffer and judges its bytes in a single pass. Each read lands
 * behind the bytes left from the previous chunk, the judged part is dropped and the rest slides to
 * the front. A zero byte is only remembered inside the loop, so a UTF-8 fault further on is still
 * the one reported.
 */
#include "store/attachment_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "store/attachments.hpp"
#include "support/encoding/utf8.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_agent::store::attachments {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

StoreResult<void> check_text_file(const std::filesystem::path& path) {
  const support::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return support::unexpected(system_error(errno));

  // A character cut by the chunk boundary is carried into the next chunk.
  std::vector<std::uint8_t> buffer(kChunk + 4);
  std::size_t carried = 0;
  std::uint64_t base = 0;  // file offset of buffer[0]
  bool nul = false;
  for (;;) {
    // An unfinished UTF-8 character has at most 3 bytes, so carried + kChunk fits the buffer.
    const ssize_t got = ::read(fd.get(), buffer.data() + carried, kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return support::unexpected(system_error(errno));
    }
    const std::size_t filled = carried + static_cast<std::size_t>(got);
    const bool last = got == 0;
    const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), filled);
    const auto fault = support::encoding::first_utf8_fault(chunk);
    if (fault && !fault->truncated) {
      return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                              base + fault->offset));
    }
    if (fault && last) {
      return fail(
          fmt::format("incomplete utf-8 byte sequence from index {}", base + fault->offset));
    }
    // If the first 65536 bytes end with 2 bytes of a 3-byte character, at is 65534, carried
    // becomes 2 and base 65534.
    const std::size_t at = fault ? fault->offset : filled;
    nul = nul || std::memchr(chunk.data(), 0, at) != nullptr;
    if (last) break;
    carried = filled - at;
    std::memmove(buffer.data(), buffer.data() + at, carried);
    base += at;
  }
  if (nul) return fail(kTextHasNul);
  return {};
}

}  // namespace orbivel_agent::store::attachments
