// Announcing uploads and reading attachment rows back.
#include <algorithm>
#include <cctype>
#include <limits>

#include "store/attachments.hpp"
#include "store/rows.hpp"
#include "store/upload_locks.hpp"

namespace orbivel_agent::store::attachments {
namespace {

// A negative stored size reads as 0; a plain cast would turn -1 into 18446744073709551615.
std::uint64_t stored_size(std::int64_t size) {
  return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

// NULL stays empty, while a value out of range is clamped: -5 becomes 0 and 5000000000 becomes
// 4294967295.
std::optional<std::uint32_t> stored_side(std::optional<std::int64_t> side) {
  if (!side) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(*side, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Refuses an unknown session, one in Trash and one whose purge time has come.
StoreResult<void> ensure_session_active(sqlite::Connection& connection, std::string_view session_id,
                                        std::int64_t now) {
  auto statement =
      connection.prepare("SELECT trashed_at, purge_after FROM session_meta WHERE session_id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id);
  struct Stamps {
    std::optional<std::int64_t> trashed_at, purge_after;
  };
  auto stamps = rows::optional_row(*statement, [](const sqlite::Row& row) -> StoreResult<Stamps> {
    auto trashed = row.optional_i64(0);
    SUPPORT_RETURN_IF_ERROR(trashed);
    auto purge = row.optional_i64(1);
    SUPPORT_RETURN_IF_ERROR(purge);
    return Stamps{*trashed, *purge};
  });
  SUPPORT_RETURN_IF_ERROR(stamps);
  if (!*stamps) return fail(kUnknownSession);
  // Any trashed_at value makes the session inactive, whatever its time. The purge bound is
  // inclusive: with now at 1000, a purge_after of 1000 is refused and 1001 still passes.
  if ((*stamps)->trashed_at || ((*stamps)->purge_after && *(*stamps)->purge_after <= now)) {
    return fail(kInactiveSession);
  }
  return {};
}

// A status text that parse_status does not know fails the whole read instead of falling back to
// pending.
StoreResult<AttachmentStatus> row_status(const sqlite::Row& row, int column) {
  auto text = row.text(column);
  SUPPORT_RETURN_IF_ERROR(text);
  return parse_status(*text);
}

// Holds what a repeated announcement is compared with, plus the id and status it is answered with.
struct ExistingUpload {
  std::string id, name, mime_type, sha256;
  AttachmentStatus status = AttachmentStatus::pending;
  std::uint64_t size_bytes = 0;
};

// The key counts only within one session and one device, so the same key sent by another device
// finds nothing here. An empty optional means no such upload; an error means the query or a column
// failed.
StoreResult<std::optional<ExistingUpload>> find_upload(sqlite::Connection& connection,
                                                       std::string_view session_id,
                                                       std::string_view owner_device_id,
                                                       std::string_view idempotency_key) {
  auto statement = connection.prepare(
      "SELECT id, name, mime_type, size_bytes, sha256, status FROM attachments "
      "WHERE session_id = ?1 AND owner_device_id = ?2 AND idempotency_key = ?3");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).text(2, owner_device_id).text(3, idempotency_key);
  return rows::optional_row(*statement, [](const sqlite::Row& row) -> StoreResult<ExistingUpload> {
    ExistingUpload upload;
    // The numbers are positions in the SELECT list above and have to change with it. Columns 3 and
    // 5 are left out because size and status need converting.
    for (auto [column, field] : {std::pair{0, &upload.id}, std::pair{1, &upload.name},
                                 std::pair{2, &upload.mime_type}, std::pair{4, &upload.sha256}}) {
      auto text = row.text(column);
      SUPPORT_RETURN_IF_ERROR(text);
      *field = std::move(*text);
    }
    auto status = row_status(row, 5);
    SUPPORT_RETURN_IF_ERROR(status);
    upload.status = *status;
    auto size = row.i64(3);
    SUPPORT_RETURN_IF_ERROR(size);
    upload.size_bytes = stored_size(*size);
    return upload;
  });
}

}  // namespace

// These words are what the status column holds, and the SQL that writes 'pending' and 'complete'
// spells them out itself, so a change here must be made there too.
std::string_view status_text(AttachmentStatus status) {
  switch (status) {
    case AttachmentStatus::pending:
      return "pending";
    case AttachmentStatus::complete:
      return "complete";
    case AttachmentStatus::attached:
      return "attached";
  }
  return "pending";
}

// Compares against status_text rather than a second table of words, so both directions agree. A
// new status must also be added to this list, or its stored rows will fail to parse.
StoreResult<AttachmentStatus> parse_status(std::string_view text) {
  for (auto status :
       {AttachmentStatus::pending, AttachmentStatus::complete, AttachmentStatus::attached}) {
    if (text == status_text(status)) return status;
  }
  return fail("unknown attachment status: " + std::string(text));
}

// The lock is looked up by attachment id. Neither begin_attachment_upload nor
// publish_attachment_upload takes it, so serializing work on one upload is up to the caller.
std::shared_ptr<support::async::AsyncLock> attachment_upload_lock(const SqliteStore& store,
                                                                  std::string_view id) {
  return store.upload_locks().lock_for(id);
}

// Announcing is repeatable: the same key with the same details returns the first id and its
// current status, which may already be complete or attached. Only a new key inserts a row.
StoreResult<AttachmentUpload> begin_attachment_upload(
    const SqliteStore& store, std::string_view session_id, std::string_view owner_device_id,
    std::string_view idempotency_key, std::string_view name, std::string_view mime_type,
    std::uint64_t size_bytes, std::string_view sha256) {
  // One reading of the clock serves the session check, created_at and expires_at, so the three
  // agree.
  const std::int64_t now = unix_now_secs();
  std::string digest(sha256);
  // Lower-casing lets a repeat in the other letter case match the stored digest, and it fixes the
  // form that publishing compares with. The unsigned char parameter matters because tolower is
  // undefined for negative values other than EOF.
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  return store.write([&](sqlite::Connection& connection) -> StoreResult<AttachmentUpload> {
    // The session is checked before the key is looked up, so even a faithful repeat is refused
    // once the session is in Trash or due for purging.
    auto active = ensure_session_active(connection, session_id, now);
    SUPPORT_RETURN_IF_ERROR(active);

    auto existing = find_upload(connection, session_id, owner_device_id, idempotency_key);
    SUPPORT_RETURN_IF_ERROR(existing);
    if (*existing) {
      const ExistingUpload& upload = **existing;
      // All four details must agree. Reusing a key for a file of the same name but another size is
      // a conflict, not a new upload.
      if (upload.name != name || upload.mime_type != mime_type || upload.sha256 != digest ||
          upload.size_bytes != size_bytes) {
        return fail(kIdempotencyConflict);
      }
      return AttachmentUpload{upload.id, upload.status};  // nothing written
    }

    auto id = new_attachment_id();
    SUPPORT_RETURN_IF_ERROR(id);
    // Width and height start as NULL; publish_attachment_upload fills them for images once the
    // content has been inspected.
    auto insert = connection.prepare(
        "INSERT INTO attachments (id, session_id, owner_device_id, idempotency_key, name, "
        "mime_type, size_bytes, sha256, width, height, status, created_at, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, NULL, 'pending', ?9, ?10)");
    SUPPORT_RETURN_IF_ERROR(insert);
    insert->text(1, *id)
        .text(2, session_id)
        .text(3, owner_device_id)
        .text(4, idempotency_key)
        .text(5, name)
        .text(6, mime_type)
        .unsigned_integer(7, size_bytes)
        .text(8, digest)
        .integer(9, now)
        .integer(10, expiry_after(now));
    auto inserted = insert->run();
    SUPPORT_RETURN_IF_ERROR(inserted);
    return AttachmentUpload{std::move(*id), AttachmentStatus::pending};
  });
}

// The owner is returned but not checked, so a caller that cares must compare owner_device_id, as
// publish_attachment_upload does. A missing row is an empty optional, not an error.
StoreResult<std::optional<AttachmentRecord>> attachment_record(const SqliteStore& store,
                                                               std::string_view session_id,
                                                               std::string_view id) {
  // No row can hold an identifier of another form, and no path is made from one.
  if (!is_attachment_id(id)) return std::optional<AttachmentRecord>();
  // The path is derived from the id, not read from the row, and is worked out before the lock is
  // taken. Having a path does not mean the file is there: a pending upload gets one as well.
  auto path = attachment_path(store, id);
  SUPPORT_RETURN_IF_ERROR(path);

  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "SELECT id, name, mime_type, size_bytes, width, height, status, owner_device_id "
      "FROM attachments WHERE session_id = ?1 AND id = ?2");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).text(2, id);
  return rows::optional_row(
      *statement, [&](const sqlite::Row& row) -> StoreResult<AttachmentRecord> {
        AttachmentRecord record;
        record.path = *path;
        // Position 7 is the owner, at the end of the SELECT list; the gaps at 3 to 6 are the
        // columns converted below.
        for (auto [column, field] :
             {std::pair{0, &record.reference.id}, std::pair{1, &record.reference.name},
              std::pair{2, &record.reference.mime_type}, std::pair{7, &record.owner_device_id}}) {
          auto text = row.text(column);
          SUPPORT_RETURN_IF_ERROR(text);
          *field = std::move(*text);
        }
        auto status = row_status(row, 6);
        SUPPORT_RETURN_IF_ERROR(status);
        record.status = *status;
        auto size = row.i64(3);
        SUPPORT_RETURN_IF_ERROR(size);
        record.reference.size_bytes = stored_size(*size);
        auto width = row.optional_i64(4);
        SUPPORT_RETURN_IF_ERROR(width);
        auto height = row.optional_i64(5);
        SUPPORT_RETURN_IF_ERROR(height);
        // Both sides are empty for a pending upload and for a text.
        record.reference.width = stored_side(*width);
        record.reference.height = stored_side(*height);
        return record;
      });
}

// Unlike attachment_record, a malformed id or a missing row is an error here, so success means
// there is a digest.
StoreResult<std::string> attachment_digest(const SqliteStore& store, std::string_view session_id,
                                           std::string_view id) {
  if (!is_attachment_id(id)) return fail(kUnknownAttachment);
  auto locked = store.lock();
  auto statement = locked.connection().prepare(
      "SELECT sha256 FROM attachments WHERE session_id = ?1 AND id = ?2");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).text(2, id);
  auto digest = rows::optional_row(*statement, [](const sqlite::Row& row) { return row.text(0); });
  SUPPORT_RETURN_IF_ERROR(digest);
  if (!*digest) return fail(kUnknownAttachment);
  return std::move(**digest);
}

}  // namespace orbivel_agent::store::attachments
