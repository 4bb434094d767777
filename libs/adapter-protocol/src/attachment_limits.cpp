/*
 * Decides whether a turn's attachments fit what the adapter declared. The checks run in a fixed
 * order and the first breach found is the one returned: support, count, type and size per file,
 * total bytes, image pixels, then the need for text. Limits are inclusive, so a value equal to its
 * maximum passes.
 */
#include "adapter_protocol/attachment_limits.hpp"

#include <cstdint>
#include <limits>

namespace adapter_protocol::capabilities {
namespace {

bool lists(const std::vector<std::string>& mime_types, const std::string& mime_type) {
  for (const std::string& listed : mime_types) {
    if (listed == mime_type) return true;
  }
  return false;
}

}  // namespace

support::Expected<void, AttachmentLimitBreach> check_turn_attachments(
    const AttachmentCapabilities& capabilities, const std::vector<AttachmentRef>& attachments,
    bool has_text_input) {
  using Breach = AttachmentLimitBreach;
  // Comes first, so without support even an empty attachment list is refused.
  if (!capabilities.supported) return support::unexpected(Breach::unsupported);
  if (attachments.size() > capabilities.max_count) return support::unexpected(Breach::too_many);
  for (const AttachmentRef& attachment : attachments) {
    if (!lists(capabilities.mime_types, attachment.mime_type)) {
      return support::unexpected(Breach::mime_type);
    }
    if (attachment.size_bytes > capabilities.max_file_bytes) {
      return support::unexpected(Breach::file_too_large);
    }
  }

  std::uint64_t total = 0;
  for (const AttachmentRef& attachment : attachments) {
    // Compares with the room left because the unsigned sum would wrap: with total 10, a size of
    // 2^64-5 would add up to 5 and slip under the limit.
    if (attachment.size_bytes > std::numeric_limits<std::uint64_t>::max() - total) {
      return support::unexpected(Breach::total_too_large);
    }
    total += attachment.size_bytes;
  }
  if (total > capabilities.max_total_bytes) return support::unexpected(Breach::total_too_large);

  for (const AttachmentRef& attachment : attachments) {
    if (!attachment.width || !attachment.height) continue;
    // Widening before multiplying keeps a 70000 by 70000 image at 4900000000, which does not fit
    // in 32 bits.
    const std::uint64_t pixels = std::uint64_t{*attachment.width} * *attachment.height;
    if (pixels > capabilities.max_image_pixels) {
      return support::unexpected(Breach::image_too_large);
    }
  }

  // Without text, a single non-image attachment is enough to refuse, even where image-only turns
  // are allowed.
  if (!has_text_input && !attachments.empty()) {
    bool all_images = true;
    for (const AttachmentRef& attachment : attachments) {
      all_images &= is_image_mime_type(attachment.mime_type);
    }
    if (!capabilities.image_only_turns || !all_images) {
      return support::unexpected(Breach::needs_text_input);
    }
  }
  return {};
}

}  // namespace adapter_protocol::capabilities
