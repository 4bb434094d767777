// Which files an adapter accepts with a turn, how the agent names a stored attachment, and how it
// hands a turn's files to the adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/reasoning.hpp"
#include "adapter_protocol/turn.hpp"
#include "support/expected.hpp"
#include "support/json/record.hpp"
#include "support/json/value.hpp"

namespace adapter_protocol::capabilities {

// One stored attachment as clients, the store and adapters name it.
struct AttachmentRef {
  std::string id;
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const AttachmentRef&) const = default;
};

// What one adapter accepts with a turn. All limits are inclusive; see `check_turn_attachments`.
struct AttachmentCapabilities {
  bool supported = false;
  std::vector<std::string> mime_types;  // exact texts; a missing key reads as empty
  std::uint32_t max_count = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_image_pixels = 0;
  bool image_only_turns = false;
  std::optional<std::string> unsupported_reason;

  // The one check the protocol applies to a declaration. Returns the first broken rule's fixed
  // message; allocates nothing.
  support::Expected<void, std::string_view> validate() const;

  bool operator==(const AttachmentCapabilities&) const = default;
};

inline constexpr std::string_view kAttachmentsUnsupportedNeedReason =
    "unsupported attachments require a reason";
inline constexpr std::string_view kAttachmentMimeTypesNotConcrete =
    "attachment MIME types must be concrete type/subtype values";
inline constexpr std::string_view kAttachmentLimitsNotPositive =
    "attachment count and byte limits must be positive";
inline constexpr std::string_view kAttachmentImagesNeedPixelLimit =
    "image support requires a positive pixel limit";
inline constexpr std::string_view kAttachmentImageOnlyNeedsImageType =
    "image-only turns require an image MIME type";

// Result of "attachment_capabilities".
struct AttachmentCapabilitiesResult {
  AttachmentCapabilities capabilities;

  bool operator==(const AttachmentCapabilitiesResult&) const = default;
};

// One attachment as handed to the adapter: the stored metadata and the absolute path of the
// content file, which the adapter process reads. The path is kept as the file system's bytes;
// writing it needs valid UTF-8.
struct ResolvedAttachment {
  AttachmentRef reference;
  std::string local_path;
};

// Params of "start_turn_with_attachments".
struct StartTurnWithAttachmentsParams {
  std::string provider_session_id;
  std::string turn_id;
  std::vector<TextInput> input;
  std::vector<ResolvedAttachment> attachments;  // in the client's order; never empty when sent
  std::optional<std::string> model_id;
  ReasoningSelection reasoning;
};

inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// The params as sent: a JSON value, or kPathNotUtf8 when a local path cannot be written (the
// request is then not sent). Use this rather than a plain `to_value`, which cannot refuse.
support::Expected<support::json::Value, std::string_view> start_turn_with_attachments_value(
    const StartTurnWithAttachmentsParams& params);

const support::json::RecordSpec<AttachmentRef>& json_record(const AttachmentRef*);
const support::json::RecordSpec<AttachmentCapabilities>& json_record(const AttachmentCapabilities*);
const support::json::RecordSpec<AttachmentCapabilitiesResult>& json_record(
    const AttachmentCapabilitiesResult*);
const support::json::RecordSpec<ResolvedAttachment>& json_record(const ResolvedAttachment*);
const support::json::RecordSpec<StartTurnWithAttachmentsParams>& json_record(
    const StartTurnWithAttachmentsParams*);

// A MIME type whose first six bytes are "image/", compared byte for byte (so upper case is not).
bool is_image_mime_type(std::string_view mime_type);

}  // namespace adapter_protocol::capabilities
