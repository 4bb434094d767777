/*
 * Binds the attachment records to their JSON member names and builds the params value for a turn
 * that carries attachments. The specs nest: the turn params hold ResolvedAttachment entries, so
 * renaming a member in that spec also changes the turn's JSON. Each spec is a static built on the
 * first call and picked by pointer type, without reading the pointer. Before converting,
 * start_turn_with_attachments_value checks the paths, a rule the specs themselves do not express.
 */
#include "adapter_protocol/attachment.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/write.hpp"

namespace adapter_protocol::capabilities {
namespace json = support::json;

// Width and height may be absent; the pixel limit in check_turn_attachments then passes over the
// attachment.
const json::RecordSpec<AttachmentRef>& json_record(const AttachmentRef*) {
  static const json::RecordSpec<AttachmentRef> spec{
      "AttachmentRef",
      {json::required<&AttachmentRef::id>("id"), json::required<&AttachmentRef::name>("name"),
       json::required<&AttachmentRef::mime_type>("mimeType"),
       json::required<&AttachmentRef::size_bytes>("sizeBytes"),
       json::optional<&AttachmentRef::width>("width"),
       json::optional<&AttachmentRef::height>("height")}};
  return spec;
}

const json::RecordSpec<AttachmentCapabilities>& json_record(const AttachmentCapabilities*) {
  static const json::RecordSpec<AttachmentCapabilities> spec{
      "AttachmentCapabilities",
      {json::required<&AttachmentCapabilities::supported>("supported"),
       json::list<&AttachmentCapabilities::mime_types>("mimeTypes"),
       json::required<&AttachmentCapabilities::max_count>("maxCount"),
       json::required<&AttachmentCapabilities::max_total_bytes>("maxTotalBytes"),
       json::required<&AttachmentCapabilities::max_file_bytes>("maxFileBytes"),
       json::required<&AttachmentCapabilities::max_image_pixels>("maxImagePixels"),
       json::required<&AttachmentCapabilities::image_only_turns>("imageOnlyTurns"),
       json::optional<&AttachmentCapabilities::unsupported_reason>("unsupportedReason")}};
  return spec;
}

// Wraps the capabilities in an object of their own, so the result has the form
// {"capabilities":{...}} rather than the bare record.
const json::RecordSpec<AttachmentCapabilitiesResult>& json_record(
    const AttachmentCapabilitiesResult*) {
  static const json::RecordSpec<AttachmentCapabilitiesResult> spec{
      "AttachmentCapabilitiesResult",
      {json::required<&AttachmentCapabilitiesResult::capabilities>("capabilities")}};
  return spec;
}

const json::RecordSpec<ResolvedAttachment>& json_record(const ResolvedAttachment*) {
  static const json::RecordSpec<ResolvedAttachment> spec{
      "ResolvedAttachment",
      {json::required<&ResolvedAttachment::reference>("reference"),
       json::required<&ResolvedAttachment::local_path>("localPath")}};
  return spec;
}

const json::RecordSpec<StartTurnWithAttachmentsParams>& json_record(
    const StartTurnWithAttachmentsParams*) {
  static const json::RecordSpec<StartTurnWithAttachmentsParams> spec{
      "StartTurnWithAttachmentsParams",
      {json::required<&StartTurnWithAttachmentsParams::provider_session_id>("providerSessionId"),
       json::required<&StartTurnWithAttachmentsParams::turn_id>("turnId"),
       json::required<&StartTurnWithAttachmentsParams::input>("input"),
       json::required<&StartTurnWithAttachmentsParams::attachments>("attachments"),
       json::optional<&StartTurnWithAttachmentsParams::model_id>("modelId"),
       json::required<&StartTurnWithAttachmentsParams::reasoning>("reasoning")}};
  return spec;
}

support::Expected<json::Value, std::string_view> start_turn_with_attachments_value(
    const StartTurnWithAttachmentsParams& params) {
  // A path is raw bytes on POSIX systems and need not be valid UTF-8, which JSON text requires.
  // One bad path refuses the whole call with kPathNotUtf8 before any value is built; an empty list
  // goes straight to the conversion.
  for (const ResolvedAttachment& attachment : params.attachments) {
    if (!support::encoding::is_valid_utf8(attachment.local_path)) return support::unexpected(kPathNotUtf8);
  }
  return json::to_value(params);
}

}  // namespace adapter_protocol::capabilities
