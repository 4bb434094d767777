// Files that devices attach to a turn: announcing an upload, publishing its bytes with a
// preview for images, binding complete attachments to the turn that uses them, deleting them,
// and the clean-ups that keep the attachment root tidy.
//
// The LAN server announces an upload, takes the attachment's upload lock, streams the bytes
// into a staged file and publishes it on a blocking worker; the harness runtime resolves and
// binds a turn's attachments; the coordinator removes a purged session's attachments. Every
// operation here blocks, and every one that touches the database holds the store's
// connection lock; publication decodes and scales images without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_protocol/attachment.hpp"
#include "store/attachment_files.hpp"
#include "store/attachment_metadata.hpp"
#include "store/error.hpp"
#include "store/sqlite_store.hpp"
#include "support/async/lock.hpp"

namespace orbivel_agent::store::attachments {

using adapter_protocol::capabilities::AttachmentRef;

inline constexpr std::int64_t kUploadLifetimeSeconds = 86'400;
// When an upload begun at `now` (Unix seconds) expires; the far end of time rather than overflow.
inline std::int64_t expiry_after(std::int64_t now) {
  return now > std::numeric_limits<std::int64_t>::max() - kUploadLifetimeSeconds
             ? std::numeric_limits<std::int64_t>::max()
             : now + kUploadLifetimeSeconds;
}
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

inline constexpr std::string_view kUnknownSession = "unknown attachment session";
inline constexpr std::string_view kInactiveSession = "attachment session is not active";
inline constexpr std::string_view kIdempotencyConflict =
    "idempotency key was already used for different upload metadata";
inline constexpr std::string_view kUnknownAttachment = "unknown attachment";

inline constexpr std::string_view kUnknownOrForeignUpload = "unknown or foreign attachment upload";
inline constexpr std::string_view kUploadMismatch =
    "attachment size or digest does not match upload metadata";
inline constexpr std::string_view kTextHasNul = "text attachment contains a NUL byte";
inline constexpr std::string_view kUnrecognizedImage = "unrecognized image format";
inline constexpr std::string_view kImageMismatch =
    "attachment content does not match declared MIME type";
inline constexpr std::string_view kImageTooLarge = "image exceeds the 40 megapixel limit";
inline constexpr std::string_view kUploadGone = "upload was cancelled or its session was deleted";
inline constexpr std::string_view kCompletedBytesBad =
    "completed attachment bytes are missing or corrupt";

inline constexpr std::string_view kMissingAttachment =
    "attachment is missing or belongs to another session";
inline constexpr std::string_view kIncompleteUpload = "attachment upload is incomplete";
inline constexpr std::string_view kResolveMismatch =
    "attachment metadata or bytes do not match stored upload";
inline constexpr std::string_view kBindMismatch =
    "attachment is incomplete or does not match stored metadata";
inline constexpr std::string_view kReferencedByHistory =
    "attachment is referenced by accepted history";

// Where an attachment stands: announced, its content published, or bound to a turn. Stored
// (and shown to clients) as the words "pending", "complete" and "attached".
enum class AttachmentStatus { pending, complete, attached };

std::string_view status_text(AttachmentStatus status);
// The stored word read back; any other text is a fault of the database.
StoreResult<AttachmentStatus> parse_status(std::string_view text);

// The answer to an announcement.
struct AttachmentUpload {
  std::string id;
  AttachmentStatus status = AttachmentStatus::pending;

  bool operator==(const AttachmentUpload&) const = default;
};

// One stored attachment.
struct AttachmentRecord {
  AttachmentRef reference;
  AttachmentStatus status = AttachmentStatus::pending;
  std::string owner_device_id;
  std::filesystem::path path;  // the content file, whether or not it exists

  bool operator==(const AttachmentRecord&) const = default;
};

// --- Uploads ---

// The live upload lock of `id`, or a new one; the store keeps it only while someone holds it.
std::shared_ptr<support::async::AsyncLock> attachment_upload_lock(const SqliteStore& store,
                                                                  std::string_view id);

// A new pending upload, or the existing one of the same session, device and idempotency key
// when its name, MIME type, size and digest match (the digest compared in lower case).
// The metadata itself is checked beforehand with validate_attachment_metadata.
StoreResult<AttachmentUpload> begin_attachment_upload(
    const SqliteStore& store, std::string_view session_id, std::string_view owner_device_id,
    std::string_view idempotency_key, std::string_view name, std::string_view mime_type,
    std::uint64_t size_bytes, std::string_view sha256);

// The attachment `id` of the session, or nothing (also for a text that is no attachment id).
StoreResult<std::optional<AttachmentRecord>> attachment_record(const SqliteStore& store,
                                                               std::string_view session_id,
                                                               std::string_view id);

// The stored SHA-256 of the attachment; kUnknownAttachment when there is none.
StoreResult<std::string> attachment_digest(const SqliteStore& store, std::string_view session_id,
                                           std::string_view id);

// --- Publication ---

// Checks the staged bytes against the announcement (digest given by the caller, digest and
// length of the file), inspects them by the declared MIME type (text: UTF-8 without NUL;
// image: a signature of the declared format, at most 40,000,000 pixels by the header, a
// decodable first image whose preview fits 512 by 512), then moves the content file and the
// preview into place and marks the row complete. The staged file is consumed in every outcome.
// A publication repeated after success answers the stored record when its content is intact.
StoreResult<AttachmentRecord> publish_attachment_upload(const SqliteStore& store,
                                                        std::string_view session_id,
                                                        std::string_view owner_device_id,
                                                        std::string_view id, StagedFile staged,
                                                        std::string_view sha256);

// --- Binding ---

// The record of every reference, in order, when each is complete, equal to its stored
// metadata and has its content file; otherwise the first failure. Any device of the session
// may use the session's attachments.
StoreResult<std::vector<AttachmentRecord>> resolve_attachments(
    const SqliteStore& store, std::string_view session_id,
    const std::vector<AttachmentRef>& references);

// In one transaction: the references checked again and bound to `turn_id` (their rows become
// "attached"), the turn's event appended with `payload` and the command's outcome stored.
// Nothing when this session, device and command id already have an outcome.
StoreResult<std::optional<Event>> apply_attachment_event_command(
    const SqliteStore& store, std::string_view session_id, std::string_view device_id,
    std::string_view command_id, std::string_view turn_id, std::string payload,
    const std::vector<AttachmentRef>& references);

// --- Deletion and clean-up ---

// True when the owner's attachment was deleted (its files then go through the deletion
// queue), false when that device has no such attachment in that session. Refused with
// kReferencedByHistory once a turn accepted it.
StoreResult<bool> delete_attachment(const SqliteStore& store, std::string_view session_id,
                                    std::string_view owner_device_id, std::string_view id);

// Every attachment of the session, rows and files.
StoreResult<void> remove_session_attachments(const SqliteStore& store, std::string_view session_id);

// Attachments that no turn references and whose expiry is at or before `now` (Unix seconds).
StoreResult<void> cleanup_expired_attachments(const SqliteStore& store, std::int64_t now);

// Removes the files of every queued identifier. An identifier leaves the queue only after its
// files are gone and the directory has been synced; one sync, and one transaction for the
// queue rows, serve the whole queue. A
// failing identifier stays queued without keeping the others from being removed, and the last
// such failure is returned.
StoreResult<void> cleanup_attachment_deletions(const SqliteStore& store);

// Removes every staged file ("*.part") left in the attachment root; for the start-up, before
// any upload can run. Entries are removed by their names as stored; an entry that is not a
// regular file is left with a warning.
StoreResult<void> cleanup_staged_attachment_files(const SqliteStore& store);

// The attachments of sessions that have no row any more or are tombstoned.
StoreResult<void> cleanup_deleted_session_attachments(const SqliteStore& store);

}  // namespace orbivel_agent::store::attachments
