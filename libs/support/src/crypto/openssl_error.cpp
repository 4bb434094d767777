#include "support/crypto/openssl_error.hpp"

#include <openssl/err.h>

namespace support::crypto {

CryptoError openssl_error(std::string_view what) {
  std::string message(what);
  // The oldest entry is the root cause; the rest are drained so they cannot be mistaken for the
  // reason of a later failure on this thread.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  return CryptoError{std::move(message)};
}

}  // namespace support::crypto
