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

namespace orbivel_agent::store::attachments {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Where the first byte of a sequence may lead, and the range its second byte must fall in
// (overlong forms, surrogates and code points above U+10FFFF are excluded there).
struct Lead {
  int length;
  std::uint8_t second_low, second_high;
};

Lead lead_of(std::uint8_t byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xc2 && byte <= 0xdf) return {2, 0x80, 0xbf};
  if (byte == 0xe0) return {3, 0xa0, 0xbf};
  if (byte == 0xed) return {3, 0x80, 0x9f};
  if (byte >= 0xe1 && byte <= 0xef) return {3, 0x80, 0xbf};
  if (byte == 0xf0) return {4, 0x90, 0xbf};
  if (byte >= 0xf1 && byte <= 0xf3) return {4, 0x80, 0xbf};
  if (byte == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

enum class Verdict { valid, invalid, incomplete };

// Checks the sequence starting at bytes[at]; on `invalid`, `bad_length` is the number of bytes
// that form the bad sequence (the lead and the continuation bytes accepted before the fault).
Verdict check_sequence(const std::uint8_t* bytes, std::size_t available, int& length,
                       int& bad_length) {
  const Lead lead = lead_of(bytes[0]);
  if (lead.length == 0) {
    bad_length = 1;
    return Verdict::invalid;
  }
  length = lead.length;
  for (int i = 1; i < lead.length; ++i) {
    if (static_cast<std::size_t>(i) >= available) return Verdict::incomplete;
    const std::uint8_t low = i == 1 ? lead.second_low : 0x80;
    const std::uint8_t high = i == 1 ? lead.second_high : 0xbf;
    if (bytes[i] < low || bytes[i] > high) {
      bad_length = i;
      return Verdict::invalid;
    }
  }
  return Verdict::valid;
}

}  // namespace

StoreResult<void> check_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::unexpected(io(std::error_code(errno, std::system_category())));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // A character cut by the chunk boundary is carried into the next chunk.
  std::vector<std::uint8_t> buffer(kChunk + 4);
  std::size_t carried = 0;
  std::uint64_t base = 0;  // file offset of buffer[0]
  bool nul = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data() + carried, kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return support::unexpected(io(std::error_code(errno, std::system_category())));
    }
    const std::size_t filled = carried + static_cast<std::size_t>(got);
    const bool last = got == 0;
    std::size_t at = 0;
    while (at < filled) {
      if (buffer[at] < 0x80) {
        nul = nul || buffer[at] == 0;
        ++at;
        continue;
      }
      int length = 0, bad_length = 0;
      switch (check_sequence(buffer.data() + at, filled - at, length, bad_length)) {
        case Verdict::valid:
          at += static_cast<std::size_t>(length);
          continue;
        case Verdict::invalid:
          return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_length,
                                  base + at));
        case Verdict::incomplete:
          if (last) {
            return fail(fmt::format("incomplete utf-8 byte sequence from index {}", base + at));
          }
          break;
      }
      break;
    }
    if (last) break;
    carried = filled - at;
    std::memmove(buffer.data(), buffer.data() + at, carried);
    base += at;
  }
  if (nul) return fail(kTextHasNul);
  return {};
}

}  // namespace orbivel_agent::store::attachments
