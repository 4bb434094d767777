// Attachments of the composer and the transcript. UploadWorkflow keeps the file list of a draft or
// session (stored by the page, saved before anything that depends on it), checks each file against
// the coding agent's limits and runs one upload step at a time; AttachmentWorkflow downloads one
// attachment of the transcript for its reader and hands it to the shell to open or save. Both take
// events and answer effects that the page's hosts run, with the tokens handed out here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::uint64_t kMaxAttachmentBytes = 20'971'520;
inline constexpr std::uint64_t kMaxAttachmentPixels = 40'000'000;
inline constexpr std::uint64_t kMaxAttachmentFiles = 10;
inline constexpr std::uint32_t kStepDeadlineMs = 120'000;
inline constexpr std::uint32_t kWaitDeadlineMs = 10'000;

struct UploadFile {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  friend bool operator==(const UploadFile&, const UploadFile&) = default;
};

// The record rules: an id of 1-160 of [A-Za-z0-9_-], a name (1-1024 bytes) and a media type
// (1-128 bytes) without control characters, 1 byte to 20 MiB, and an empty or 64-hex digest.
bool upload_file_valid(const UploadFile& file);
// Reads {id, name, mime, bytes, sha256, width, height} (an attachment record's names
// mime_type/size_bytes are read too); nothing when a member is missing or of the wrong kind.
std::optional<UploadFile> upload_file_of(const Json& value);
Json upload_file_json(const UploadFile& file);
// True when `reference` (JSON text, at most 16 KiB) names the same attachment and file.
bool reference_matches(const std::string& reference, const std::string& remote_id,
                       const UploadFile& file);

support::Result<std::unique_ptr<Instance>> make_upload_workflow(const Json& args);
support::Result<std::unique_ptr<Instance>> make_attachment_workflow(const Json& args);

}  // namespace libclient
