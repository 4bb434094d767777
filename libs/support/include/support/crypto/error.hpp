#pragma once

#include <string>

namespace support::crypto {

// A failure inside OpenSSL, with its own reason text where it gave one.
struct CryptoError {
  std::string message;
};

}  // namespace support::crypto
