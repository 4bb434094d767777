// Whether one turn's attachments fit an adapter's declaration.
#pragma once

#include <vector>

#include "adapter_protocol/attachment.hpp"
#include "support/expected.hpp"

namespace adapter_protocol::capabilities {

// Which limit a turn's attachments broke, in the order they are checked.
enum class AttachmentLimitBreach {
  unsupported,       // the declaration says attachments are not supported
  too_many,          // more than "maxCount"
  mime_type,         // a MIME type not listed exactly in "mimeTypes"
  file_too_large,    // one "sizeBytes" above "maxFileBytes"
  total_too_large,   // the sum above "maxTotalBytes"
  image_too_large,   // width x height above "maxImagePixels"
  needs_text_input,  // no text input, and image-only turns are not allowed for these files
};

// Every limit is inclusive. The byte sum is added with overflow checks: sizes whose true sum
// passes the largest 64-bit value are over every total limit (a saturating sum would let them
// through when "maxTotalBytes" is that largest value). Pixels are only checked for attachments
// that carry both dimensions. `has_text_input` is whether the turn has any input entry at all,
// an entry with empty text included.
support::Expected<void, AttachmentLimitBreach> check_turn_attachments(
    const AttachmentCapabilities& capabilities, const std::vector<AttachmentRef>& attachments,
    bool has_text_input);

}  // namespace adapter_protocol::capabilities
