/*
 * Turns an adapter's attachment offer into the limits the agent applies. A failed or invalid offer
 * becomes an unsupported result with a reason, and a supported one is narrowed by MIME type and
 * then by size, so the result never allows more than was offered.
 */
#include "harness/runtime/attachment_negotiation.hpp"

#include <algorithm>
#include <array>

namespace orbivel_agent::harness::runtime {
namespace caps = adapter_protocol::capabilities;

namespace {

constexpr std::array<std::string_view, 7> kAcceptedMimeTypes = {
    "text/plain", "text/markdown", "text/csv",  "image/png",
    "image/jpeg", "image/gif",     "image/webp"};

bool accepted(const std::string& mime_type) {
  // The match is exact: "image/PNG" is not accepted.
  return std::find(kAcceptedMimeTypes.begin(), kAcceptedMimeTypes.end(), mime_type) !=
         kAcceptedMimeTypes.end();
}

}  // namespace

caps::AttachmentCapabilities unsupported_attachment_capabilities(std::string_view reason) {
  caps::AttachmentCapabilities capabilities;
  capabilities.unsupported_reason = std::string(reason);
  return capabilities;
}

caps::AttachmentCapabilities negotiate_attachment_capabilities(
    const support::Expected<caps::AttachmentCapabilities, Error>& offered) {
  if (!offered) {
    return unsupported_attachment_capabilities("Adapter did not return valid attachment limits.");
  }
  if (auto valid = offered->validate(); !valid) {
    return unsupported_attachment_capabilities(valid.error());
  }
  // Returned untouched, which keeps the adapter's own reason.
  if (!offered->supported) return *offered;

  caps::AttachmentCapabilities honoured = *offered;
  std::erase_if(honoured.mime_types, [](const std::string& m) { return !accepted(m); });
  if (honoured.mime_types.empty()) {
    return unsupported_attachment_capabilities(
        "Agent and adapter have no supported MIME types in common.");
  }
  honoured.max_count = std::min(honoured.max_count, kMaxAttachmentCount);
  honoured.max_total_bytes = std::min(honoured.max_total_bytes, kMaxAttachmentTotalBytes);
  // Must follow the line above, as it uses the lowered total: an offer of 50,000,000 in total and
  // 30,000,000 a file ends at 20,971,520 for both.
  honoured.max_file_bytes = std::min(honoured.max_file_bytes, honoured.max_total_bytes);
  honoured.max_image_pixels = std::min(honoured.max_image_pixels, kMaxAttachmentImagePixels);
  // Judged on the filtered types: if only "text/plain" is left, image-only turns are switched off.
  honoured.image_only_turns =
      honoured.image_only_turns &&
      std::any_of(honoured.mime_types.begin(), honoured.mime_types.end(),
                  [](const std::string& m) { return caps::is_image_mime_type(m); });
  return honoured;
}

}  // namespace orbivel_agent::harness::runtime
