#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "support/files/error.hpp"

namespace support::files {

// "<operation> <path>: <system text>", for an errno value.
inline Error system_error(int code, std::string_view operation, const std::filesystem::path& path) {
  std::string message(operation);
  message += " ";
  message += path.string();
  message += ": ";
  message += std::strerror(code);
  return Error{Error::Kind::system, code, std::move(message)};
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then does nothing.
  int close();

 private:
  int fd_;
};

}  // namespace support::files
