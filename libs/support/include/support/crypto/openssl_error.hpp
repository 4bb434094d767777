// The reason OpenSSL gives for its latest failure, drained from its thread-local error queue:
// "<what>: <reason>", for code that calls OpenSSL directly.
#pragma once

#include <string>
#include <string_view>

#include "support/crypto/error.hpp"

namespace support::crypto {

CryptoError openssl_error(std::string_view what);

}  // namespace support::crypto
