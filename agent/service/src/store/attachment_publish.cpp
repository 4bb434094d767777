// Publishing an upload: every check and the image work run before the connection is taken;
// under it only the files are moved into place and the row is marked complete.
#include <limits>
#include <system_error>

#include "store/attachment_text.hpp"
#include "store/attachments.hpp"
#include "store/events.hpp"
#include "store/images/pipeline.hpp"
#include "store/rows.hpp"
#include "support/files/directory.hpp"

namespace orbivel_agent::store::attachments {
namespace {

namespace images = store::images;

// The match is exact and case-sensitive, so "image/PNG" or a type with parameters gives nullopt,
// which inspect turns into kUnsupportedMimeType.
std::optional<images::Format> image_format_of(std::string_view mime_type) {
  if (mime_type == "image/png") return images::Format::png;
  if (mime_type == "image/jpeg") return images::Format::jpeg;
  if (mime_type == "image/gif") return images::Format::gif;
  if (mime_type == "image/webp") return images::Format::webp;
  return std::nullopt;
}

bool is_text_type(std::string_view mime_type) {
  return mime_type == "text/plain" || mime_type == "text/markdown" || mime_type == "text/csv";
}

// Width and height are either both set or both empty: inspect_image fills them together and a text
// file leaves them unset. The publishing UPDATE relies on this when it tests only width before
// reading height.
struct Inspected {
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> preview;  // PNG bytes, images only
};

// The order puts the limits before the costly work. The format is sniffed from the bytes and must
// equal the declared one, then the dimensions are read and held against the pixel cap, and only an
// image within the cap reaches make_preview.
StoreResult<Inspected> inspect_image(const std::filesystem::path& path, images::Format declared) {
  auto found = images::sniff_file(path);
  if (!found) return fail(found.error().message);
  if (!*found) return fail(kUnrecognizedImage);
  if (**found != declared) return fail(kImageMismatch);
  auto size = images::read_dimensions(path, declared);
  if (!size) return fail(size.error().message);
  // The cap is inclusive: an image of exactly kMaxImagePixels passes.
  if (size->pixels() > kMaxImagePixels) return fail(kImageTooLarge);
  auto preview = images::make_preview(path, declared, *size);
  if (!preview) return fail(preview.error().message);
  return Inspected{size->width, size->height, std::move(*preview)};
}

StoreResult<Inspected> inspect(const std::filesystem::path& path, std::string_view mime_type) {
  if (is_text_type(mime_type)) {
    auto text = check_text_file(path);
    SUPPORT_RETURN_IF_ERROR(text);
    return Inspected{};
  }
  const auto format = image_format_of(mime_type);
  if (!format) return fail(kUnsupportedMimeType);
  return inspect_image(path, *format);
}

// Any failure counts as not intact, be it a missing file, something other than a regular file or a
// hash that cannot be computed. The error_code overload keeps is_regular_file from throwing.
bool intact(const std::filesystem::path& content, std::string_view digest) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(content, error)) return false;
  auto hashed = sha256_file(content);
  return hashed && *hashed == digest;
}

}  // namespace

StoreResult<AttachmentRecord> publish_attachment_upload(const SqliteStore& store,
                                                        std::string_view session_id,
                                                        std::string_view owner_device_id,
                                                        std::string_view id, StagedFile staged,
                                                        std::string_view sha256) {
  auto found = attachment_record(store, session_id, id);
  SUPPORT_RETURN_IF_ERROR(found);
  // An unknown id and an upload of another device give the same error, so a caller cannot learn
  // from it that the id exists.
  if (!*found || (*found)->owner_device_id != owner_device_id) {
    return fail(kUnknownOrForeignUpload);
  }
  AttachmentRecord record = std::move(**found);
  auto digest = attachment_digest(store, session_id, id);
  SUPPORT_RETURN_IF_ERROR(digest);
  // This compares only the claim with the announcement. The stored digest was lower-cased by
  // begin_attachment_upload, so sha256 has to arrive in lower case to match.
  if (sha256 != *digest) return fail(kUploadMismatch);
  auto hashed = sha256_file(staged.path());
  SUPPORT_RETURN_IF_ERROR(hashed);
  // The staged bytes themselves must hash to the announced digest; a matching claim alone is not
  // enough.
  if (*hashed != *digest) return fail(kUploadMismatch);
  auto length = staged.length();
  SUPPORT_RETURN_IF_ERROR(length);
  // The cap is tested separately from the announced size because begin_attachment_upload records
  // that size without comparing it to kMaxAttachmentBytes.
  if (*length > kMaxAttachmentBytes || *length != record.reference.size_bytes) {
    return fail(kUploadMismatch);
  }

  // The preview gets a staged file of its own under the same id. For a text it is neither written
  // nor persisted.
  auto preview_file = staged_attachment_file(store, id);
  SUPPORT_RETURN_IF_ERROR(preview_file);
  auto inspected = inspect(staged.path(), record.reference.mime_type);
  SUPPORT_RETURN_IF_ERROR(inspected);
  if (inspected->preview) {
    auto written = preview_file->write(*inspected->preview);
    SUPPORT_RETURN_IF_ERROR(written);
  }
  record.reference.width = inspected->width;
  record.reference.height = inspected->height;
  auto preview_path = attachment_preview_path(store, id);
  SUPPORT_RETURN_IF_ERROR(preview_path);

  // Nothing has been written to the database or moved before this point.
  return store.write_session(
      session_id, [&](sqlite::Connection& connection) -> StoreResult<AttachmentRecord> {
        // The status is read again here because the record above was fetched under a lock released
        // since; another publish may have finished, or the row may be gone. The join also treats a
        // row without its session_meta entry as gone.
        auto status_read = connection.prepare(
            "SELECT a.status FROM attachments a JOIN session_meta m ON m.session_id = a.session_id "
            "WHERE a.session_id = ?1 AND a.owner_device_id = ?2 AND a.id = ?3");
        SUPPORT_RETURN_IF_ERROR(status_read);
        status_read->text(1, session_id).text(2, owner_device_id).text(3, id);
        auto status = rows::optional_row(
            *status_read, [](const sqlite::Row& row) -> StoreResult<AttachmentStatus> {
              auto text = row.text(0);
              SUPPORT_RETURN_IF_ERROR(text);
              return parse_status(*text);
            });
        SUPPORT_RETURN_IF_ERROR(status);
        if (!*status) return fail(kUploadGone);
        // Both complete and attached end here. The staged file is not persisted; the content
        // already in place is hashed again instead, and the row stays as it is.
        if (**status != AttachmentStatus::pending) {
          // Published before: the earlier content stands if it is still what was announced.
          if (!intact(record.path, *digest)) return fail(kCompletedBytesBad);
          record.status = **status;
          return record;
        }

        // Files are put in place before the row changes, so a failure at any of these steps
        // returns before the UPDATE marks the upload complete.
        auto moved = staged.persist(record.path);
        SUPPORT_RETURN_IF_ERROR(moved);
        if (inspected->preview) {
          auto preview_moved = preview_file->persist(*preview_path);
          SUPPORT_RETURN_IF_ERROR(preview_moved);
        }
        // The directory is synced before the UPDATE so that a power loss does not leave a complete
        // row whose file entry never reached the disk.
        auto synced = support::files::sync_directory(store.attachment_root());
        if (!synced) return support::unexpected(to_store_error(synced.error()));

        auto update = connection.prepare(
            "UPDATE attachments SET status = 'complete', width = ?1, height = ?2, expires_at = ?3 "
            "WHERE session_id = ?4 AND owner_device_id = ?5 AND id = ?6");
        SUPPORT_RETURN_IF_ERROR(update);
        if (inspected->width) {
          update->integer(1, *inspected->width).integer(2, *inspected->height);
        } else {
          update->null(1).null(2);
        }
        // The expiry is counted anew from the time of publishing and replaces the one set at the
        // announcement.
        update->integer(3, expiry_after(unix_now_secs()))
            .text(4, session_id)
            .text(5, owner_device_id)
            .text(6, id);
        auto updated = update->run();
        SUPPORT_RETURN_IF_ERROR(updated);
        record.status = AttachmentStatus::complete;
        return record;
      });
}

}  // namespace orbivel_agent::store::attachments
