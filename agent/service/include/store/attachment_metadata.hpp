// What an upload must declare before the agent accepts it, and the digest its bytes are checked
// against. The limits and messages reach clients unchanged, so they are part of the contract.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/unix_time.hpp"

namespace orbivel_agent::store::attachments {

inline constexpr std::uint64_t kMaxAttachmentBytes = 20 * 1024 * 1024;

inline constexpr std::string_view kInvalidFilename = "invalid attachment filename";
inline constexpr std::string_view kUnsupportedMimeType = "unsupported attachment MIME type";
inline constexpr std::string_view kInvalidSize = "attachment must be between 1 byte and 20 MiB";
inline constexpr std::string_view kInvalidDigestLength = "sha256 must be 64 hexadecimal characters";

// The checks in this order, the first failure returned:
//   name: fewer than 256 bytes, not blank, no control character (U+0000-U+001F, U+007F-U+009F),
//         no "/" or "\" (kInvalidFilename); the name is only tested, never trimmed;
//   MIME type: one of the seven accepted types, byte for byte (kUnsupportedMimeType);
//   size: 1 to kMaxAttachmentBytes (kInvalidSize);
//   digest: hexadecimal in either case (the decoder's own message), of 32 bytes
//           (kInvalidDigestLength).
// Touches no store.
StoreResult<void> validate_attachment_metadata(std::string_view name, std::string_view mime_type,
                                               std::uint64_t size_bytes, std::string_view sha256);

// The SHA-256 of the whole file as 64 lowercase hexadecimal characters, read in chunks of
// 8,192 bytes; a failure to open or read carries the operating system's text.
StoreResult<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace orbivel_agent::store::attachments
