#include "support/log.hpp"

#include <unistd.h>

#include <cerrno>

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

}  // namespace

void write_line(std::string_view line) {
  write_all(STDERR_FILENO, line);
}

bool write_stdout_line(std::string_view line) {
  return write_all(STDOUT_FILENO, line);
}

}  // namespace support::log
