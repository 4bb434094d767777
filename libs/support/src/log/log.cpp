#include "support/log.hpp"

#include <unistd.h>

#include <cerrno>

#include "support/encoding/utf8.hpp"
#include "support/mutex.hpp"

namespace support::log {
namespace {

// The innermost lock of all (support/lock_order.hpp): it guards no member, only the order of
// whole lines on the two descriptors.
support::Mutex& output_lock() {
  static support::Mutex lock;
  return lock;
}

// Writes the line and its line feed with as few system calls as possible, straight to the file
// descriptor: no stdio buffer can hold a record back or split it across flushes.
bool write_all(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  support::MutexLock guard(output_lock());
  const char* p = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    ssize_t written = ::write(fd, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

bool is_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_plain_ascii(char c) {
  return c >= 0x20 && c < 0x7F;
}

}  // namespace

std::string escape_line(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = i;
    while (i < line.size() && is_plain_ascii(line[i])) ++i;
    out.append(line.substr(start, i - start));
    if (i == line.size()) break;
    const std::size_t at = i;
    const auto scalar = support::encoding::next_scalar(line, i);
    if (!scalar) {
      const auto byte = static_cast<unsigned char>(line[at]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      i = at + 1;
    } else if (is_escaped(*scalar)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(*scalar >> shift) & 0xF];
    } else {
      out.append(line.substr(at, i - at));
    }
  }
  return out;
}

void write_line(std::string_view line) {
  write_all(STDERR_FILENO, escape_line(line));
}

bool write_stdout_line(std::string_view line) {
  return write_all(STDOUT_FILENO, line);
}

}  // namespace support::log
