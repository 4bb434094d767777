// Whether downloaded bytes are the ones the catalog names: the digest always, and a signature
// over it when the catalog gives one, verified strictly with a key this host trusts.
#pragma once

#include "orbivel_adapter_manager/catalog/host.hpp"
#include "orbivel_adapter_manager/catalog/records.hpp"
#include "orbivel_adapter_manager/error.hpp"
#include "support/encoding/sha256.hpp"

namespace orbivel_adapter_manager::catalog {

// `digest` is the SHA-256 of the downloaded bytes; the signed message is those 32 raw bytes.
// Fails with "package checksum mismatch", "unknown signing key", "invalid signing key", the
// hexadecimal decoder's error, or "package signature verification failed".
Expected<void> verify_digest(const Verification& verification,
                             const support::encoding::Sha256Digest& digest, const Host& host);

}  // namespace orbivel_adapter_manager::catalog
