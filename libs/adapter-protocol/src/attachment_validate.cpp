/*
 * Checks that an adapter's declared attachment capabilities hold together, stopping at the first
 * broken rule and returning its message constant. validate() splits on `supported`: an unsupported
 * declaration needs a reason with visible text, while a supported one passes through MIME types,
 * then limits, then the image rules. The free functions answer yes or no on one string and keep no
 * state.
 */
#include <cstdint>
#include <string_view>

#include "adapter_protocol/attachment.hpp"
#include "support/encoding/utf8.hpp"

namespace adapter_protocol::capabilities {
namespace {

// A byte that is not UTF-8 counts as U+FFFD, never as white space, which keeps the check
// conservative.
bool is_blank(std::string_view text) {
  // The loop has no increment of its own and relies on next_scalar moving `at` forward, also past
  // a malformed byte. Empty text never enters the loop and so counts as blank.
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t c = support::encoding::next_scalar(text, at).value_or(0xFFFD);
    if (!support::encoding::is_unicode_white_space(c)) return false;
  }
  return true;
}

// A MIME token byte: ASCII letter or digit, or one of ! # $ & + - . ^ _
bool is_token_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
}

bool is_token(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!is_token_byte(c)) return false;
  }
  return true;
}

bool is_concrete_mime_type(std::string_view mime_type) {
  const std::size_t slash = mime_type.find('/');
  if (slash == std::string_view::npos) return false;
  return is_token(mime_type.substr(0, slash)) && is_token(mime_type.substr(slash + 1));
}

}  // namespace

bool is_image_mime_type(std::string_view mime_type) {
  // substr clamps on short input, so "png" is compared whole and fails. The comparison is
  // case-sensitive: "Image/png" is not an image here.
  return mime_type.substr(0, 6) == "image/";
}

support::Expected<void, std::string_view> AttachmentCapabilities::validate() const {
  if (!supported) {
    if (!unsupported_reason || is_blank(*unsupported_reason)) {
      return support::unexpected(kAttachmentsUnsupportedNeedReason);
    }
    return {};
  }
  if (mime_types.empty()) return support::unexpected(kAttachmentMimeTypesNotConcrete);
  for (const std::string& mime_type : mime_types) {
    if (!is_concrete_mime_type(mime_type)) {
      return support::unexpected(kAttachmentMimeTypesNotConcrete);
    }
  }
  if (max_count == 0 || max_total_bytes == 0 || max_file_bytes == 0) {
    return support::unexpected(kAttachmentLimitsNotPositive);
  }
  bool lists_image = false;
  for (const std::string& mime_type : mime_types) lists_image |= is_image_mime_type(mime_type);
  if (lists_image) {
    // The pixel limit is looked at just when an image type is listed; a text-only declaration may
    // leave it at zero.
    if (max_image_pixels == 0) return support::unexpected(kAttachmentImagesNeedPixelLimit);
    return {};
  }
  if (image_only_turns) return support::unexpected(kAttachmentImageOnlyNeedsImageType);
  return {};
}

}  // namespace adapter_protocol::capabilities
