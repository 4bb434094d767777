/*
 * Checks that an attachment capability is coherent and returns the first broken rule as an error.
 * An unsupported capability needs only a reason that is not blank; a supported one needs concrete
 * MIME types, then nonzero limits, then passes the image rules. The reason is decoded from UTF-8
 * one code point at a time, so white space outside ASCII counts as blank too.
 */
#include <cstdint>
#include <string_view>

#include "adapter_protocol/attachment.hpp"

namespace adapter_protocol::capabilities {
namespace {

// Decodes one UTF-8 sequence at `text[at]`, advancing `at`; invalid bytes decode as themselves
// (never white space), which keeps the blank check conservative.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  // A byte that starts no sequence, or a sequence cut off by the end of the text, yields U+FFFD
  // and advances one byte, so the loop in is_blank still ends.
  if (length == 0 || at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C2 A0
  // starts as 0x02 and becomes 0x02 << 6 | 0x20 = 0xA0, a no-break space.
  char32_t point = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  at += length;
  return point;
}

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Empty text counts as blank.
bool is_blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_unicode_white_space(next_code_point(text, at))) return false;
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
    // A zero pixel limit is an error only when an image type is listed.
    if (max_image_pixels == 0) return support::unexpected(kAttachmentImagesNeedPixelLimit);
    return {};
  }
  if (image_only_turns) return support::unexpected(kAttachmentImageOnlyNeedsImageType);
  return {};
}

}  // namespace adapter_protocol::capabilities
