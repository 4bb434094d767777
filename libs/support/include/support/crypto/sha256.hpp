// SHA-256 through OpenSSL, for native code. The digest type is shared with the portable
// implementation in support/encoding, so results of either can be compared directly.
#pragma once

#include <memory>
#include <string_view>

#include "support/crypto/error.hpp"
#include "support/encoding/bytes.hpp"
#include "support/encoding/sha256.hpp"
#include "support/expected.hpp"

struct evp_md_ctx_st;

namespace support::crypto {

using encoding::ByteView;
using encoding::Sha256Digest;

Expected<Sha256Digest, CryptoError> sha256(ByteView bytes);
inline Expected<Sha256Digest, CryptoError> sha256(std::string_view bytes) {
  return sha256(encoding::as_bytes(bytes));
}

// Streaming form, for files and other input that arrives in pieces. Once a call has failed the
// stream stays failed and finish() reports the first error.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(ByteView bytes);
  void update(std::string_view bytes) { update(encoding::as_bytes(bytes)); }

  // Ends the computation; the stream starts over afterwards.
  Expected<Sha256Digest, CryptoError> finish();

 private:
  void start();

  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
  std::string failure_;  // empty while every call has succeeded
};

}  // namespace support::crypto
