#include "support/crypto/wipe.hpp"

#include <openssl/crypto.h>

namespace support::crypto {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  // Everything up to the capacity may once have held part of the secret.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace support::crypto
