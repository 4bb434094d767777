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

}  // namespace support::files
