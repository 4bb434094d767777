/*
 * Checks what a client declares about an attachment and computes the digest of a file on disk. The
 * metadata check needs no store and no file, so it can refuse an upload before any content exists.
 * The digest is returned as hex text, the form in which the declared one is given.
 */
#include "store/attachment_metadata.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "support/crypto/sha256.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"
#include "support/files/unique_fd.hpp"

namespace orbivel_agent::store::attachments {
namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kReadChunk = 8192;

constexpr std::string_view kAcceptedMimeTypes[] = {
    "text/plain", "text/markdown", "text/csv", "image/png", "image/jpeg", "image/gif", "image/webp",
};

// Covers the control characters below the space, DEL, and the range 0x80 to 0x9f.
bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

// The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused. An
// empty name is refused too, since blank is never cleared.
bool valid_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return false;
  bool blank = true;
  for (std::size_t at = 0; at < name.size();) {
    // next_scalar moves at forward itself, which is why the loop has no step of its own.
    const std::optional<char32_t> cp = support::encoding::next_scalar(name, at);
    if (!cp || is_control(*cp) || *cp == '/' || *cp == '\\') return false;
    if (!support::encoding::is_unicode_white_space(*cp)) blank = false;
  }
  return !blank;
}

// The match is exact, so a type with parameters, such as text/plain; charset=utf-8, is not
// accepted.
bool accepted_mime_type(std::string_view mime_type) {
  for (std::string_view accepted : kAcceptedMimeTypes) {
    if (mime_type == accepted) return true;
  }
  return false;
}

}  // namespace

// The first failed check decides the error. A size of 0 is refused, and the digest must decode to
// 32 bytes, which is 64 hex digits.
StoreResult<void> validate_attachment_metadata(std::string_view name, std::string_view mime_type,
                                               std::uint64_t size_bytes, std::string_view sha256) {
  if (!valid_name(name)) return fail(kInvalidFilename);
  if (!accepted_mime_type(mime_type)) return fail(kUnsupportedMimeType);
  if (size_bytes < 1 || size_bytes > kMaxAttachmentBytes) return fail(kInvalidSize);
  auto digest = support::encoding::hex_decode(sha256);
  if (!digest) return fail(digest.error().message);
  if (digest->size() != 32) return fail(kInvalidDigestLength);
  return {};
}

StoreResult<std::string> sha256_file(const std::filesystem::path& path) {
  support::files::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return support::unexpected(system_error(errno));
  support::crypto::Sha256Stream stream;
  std::array<char, kReadChunk> chunk;
  // Reads in chunks, so memory use does not grow with the file. A short read is hashed as it
  // comes, and only a read of 0 bytes ends the loop.
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return support::unexpected(system_error(errno));
    }
    if (got == 0) break;
    stream.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  auto digest = stream.finish();
  if (!digest) return fail(digest.error().message);
  return support::encoding::hex_encode(support::encoding::ByteView(digest->data(), digest->size()));
}

}  // namespace orbivel_agent::store::attachments
