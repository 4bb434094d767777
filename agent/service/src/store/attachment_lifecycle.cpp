// Binding attachments to a turn, deleting them, and the clean-ups. Rows leave in a
// transaction that also queues their identifiers in attachment_deletions; files leave only
// through the drain of that queue, so a crash between the two loses no file to the disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "store/attachments.hpp"
#include "store/events.hpp"
#include "store/rows.hpp"
#include "support/files/directory.hpp"
#include "support/log.hpp"

namespace orbivel_agent::store::attachments {
namespace {

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool content_present(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The stored reference of the session's attachment `id`, with its status, read inside the
// binding transaction.
struct StoredReference {
  AttachmentRef reference;
  AttachmentStatus status = AttachmentStatus::pending;
};

// An empty optional means that this session has no such attachment. An identifier that belongs to
// another session is treated the same way.
StoreResult<std::optional<StoredReference>> read_reference(sqlite::Connection& connection,
                                                           std::string_view session_id,
                                                           std::string_view id) {
  auto statement = connection.prepare(
      "SELECT name, mime_type, size_bytes, width, height, status FROM attachments "
      "WHERE session_id = ?1 AND id = ?2");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, session_id).text(2, id);
  return rows::optional_row(
      *statement, [&](const sqlite::Row& row) -> StoreResult<StoredReference> {
        StoredReference stored;
        stored.reference.id = std::string(id);
        for (auto [column, field] :
             {std::pair{0, &stored.reference.name}, std::pair{1, &stored.reference.mime_type}}) {
          auto text = row.text(column);
          SUPPORT_RETURN_IF_ERROR(text);
          *field = std::move(*text);
        }
        auto status = row.text(5);
        SUPPORT_RETURN_IF_ERROR(status);
        auto parsed = parse_status(*status);
        SUPPORT_RETURN_IF_ERROR(parsed);
        stored.status = *parsed;
        auto size = row.i64(2);
        SUPPORT_RETURN_IF_ERROR(size);
        // SQLite integers are signed, so a negative stored size becomes 0 instead of wrapping
        // round to a huge unsigned number.
        stored.reference.size_bytes = *size < 0 ? 0 : static_cast<std::uint64_t>(*size);
        for (auto [column, field] :
             {std::pair{3, &stored.reference.width}, std::pair{4, &stored.reference.height}}) {
          auto side = row.optional_i64(column);
          SUPPORT_RETURN_IF_ERROR(side);
          // A NULL side leaves the field at its default. A stored value is clamped to 32 bits, so
          // -5 becomes 0 and 5000000000 becomes 4294967295.
          if (*side) {
            *field = static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(**side, 0, std::numeric_limits<std::uint32_t>::max()));
          }
        }
        return stored;
      });
}

// An attached file stays usable, so one attachment can be referenced by more than one turn.
bool usable_status(AttachmentStatus status) {
  return status == AttachmentStatus::complete || status == AttachmentStatus::attached;
}

// Checks one reference against the stored row and the file on disk, then links it to the turn and
// marks it attached. It runs on the caller's connection, so the link and the mark belong to the
// caller's transaction.
StoreResult<void> bind_reference(const SqliteStore& store, sqlite::Connection& connection,
                                 std::string_view session_id, std::string_view turn_id,
                                 const AttachmentRef& reference) {
  // A malformed identifier gets the same answer as an unknown one, before any query is made.
  if (!is_attachment_id(reference.id)) return fail(kMissingAttachment);
  auto stored = read_reference(connection, session_id, reference.id);
  SUPPORT_RETURN_IF_ERROR(stored);
  if (!*stored) return fail(kMissingAttachment);
  auto content = attachment_path(store, reference.id);
  SUPPORT_RETURN_IF_ERROR(content);
  // The caller's reference must equal the stored one; if, say, the name differs from the row, the
  // binding is refused. Status and content are checked here too, because they may have changed
  // since resolve_attachments() looked.
  if ((*stored)->reference != reference || !usable_status((*stored)->status) ||
      !content_present(*content)) {
    return fail(kBindMismatch);
  }
  // OR IGNORE lets a link that already exists stand, so naming the same attachment twice in one
  // turn need not fail.
  auto link = connection.prepare(
      "INSERT OR IGNORE INTO attachment_turns (session_id, attachment_id, turn_id) "
      "VALUES (?1, ?2, ?3)");
  SUPPORT_RETURN_IF_ERROR(link);
  link->text(1, session_id).text(2, reference.id).text(3, turn_id);
  auto linked = link->run();
  if (!linked) return linked;
  // The attached status takes the row out of reach of both delete_attachment() and the expiry
  // clean-up.
  auto mark = connection.prepare(
      "UPDATE attachments SET status = 'attached' WHERE session_id = ?1 AND id = ?2");
  SUPPORT_RETURN_IF_ERROR(mark);
  mark->text(1, session_id).text(2, reference.id);
  return mark->run();
}

// Removes one file; a file that is not there counts as removed. unlink, unlike
// std::filesystem::remove, never takes an (empty) directory of that name with it.
StoreResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return support::unexpected(system_error(errno));
}

// Stops at the first file that cannot be removed. Running it again is fine, because files already
// gone count as removed.
StoreResult<void> remove_files_of(const SqliteStore& store, std::string_view id) {
  for (std::string_view suffix : {".bin", ".part", ".preview.png"}) {
    auto removed = remove_file(store.attachment_root() / (std::string(id) + std::string(suffix)));
    if (!removed) return removed;
  }
  return {};
}

StoreResult<void> delete_queue_row(sqlite::Connection& connection, std::string_view id) {
  auto statement = connection.prepare("DELETE FROM attachment_deletions WHERE id = ?1");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, id);
  return statement->run();
}

// A name as it can be shown in one log line: printable ASCII kept, every other byte escaped.
std::string printable(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // The backslash is escaped as well, so an escape in the log cannot be confused with the same
    // characters in a name. A name of a, newline, b is shown as a\x0ab.
    if (c >= 0x20 && c < 0x7f && c != '\\')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

}  // namespace

// Returns the records in the order of the references, or the first error and no records. Nothing
// is written here; the binding repeats these checks inside its transaction.
StoreResult<std::vector<AttachmentRecord>> resolve_attachments(
    const SqliteStore& store, std::string_view session_id,
    const std::vector<AttachmentRef>& references) {
  std::vector<AttachmentRecord> records;
  records.reserve(references.size());
  for (const AttachmentRef& reference : references) {
    auto found = attachment_record(store, session_id, reference.id);
    SUPPORT_RETURN_IF_ERROR(found);
    if (!*found) return fail(kMissingAttachment);
    // Tested before the comparison, so an unfinished upload is reported as such and not as a
    // mismatch.
    if (!usable_status((*found)->status)) return fail(kIncompleteUpload);
    if ((*found)->reference != reference || !content_present((*found)->path)) {
      return fail(kResolveMismatch);
    }
    records.push_back(std::move(**found));
  }
  return records;
}

// Binds all references and appends the event as one session command. The first reference that
// cannot be bound returns its error before the event is appended.
StoreResult<std::optional<Event>> apply_attachment_event_command(
    const SqliteStore& store, std::string_view session_id, std::string_view device_id,
    std::string_view command_id, std::string_view turn_id, std::string payload,
    const std::vector<AttachmentRef>& references) {
  return store.apply_session_command(
      session_id, device_id, command_id, std::optional<Event>(),
      [&](sqlite::Connection& connection) -> StoreResult<std::optional<Event>> {
        for (const AttachmentRef& reference : references) {
          auto bound = bind_reference(store, connection, session_id, turn_id, reference);
          SUPPORT_RETURN_IF_ERROR(bound);
        }
        // The payload is captured by reference and moved out here, so this callback can run once
        // only.
        auto event = events::append_command_event(connection, session_id, device_id, command_id,
                                                  "harness.item", std::move(payload));
        SUPPORT_RETURN_IF_ERROR(event);
        return std::optional<Event>(std::move(*event));
      });
}

// Returns false if no row matches session, owner and identifier together, so another device's
// attachment looks the same as a missing one. An attachment that history uses is an error, not
// false.
StoreResult<bool> delete_attachment(const SqliteStore& store, std::string_view session_id,
                                    std::string_view owner_device_id, std::string_view id) {
  auto deleted = store.write([&](sqlite::Connection& connection) -> StoreResult<bool> {
    auto read = connection.prepare(
        "SELECT status, EXISTS(SELECT 1 FROM attachment_turns "
        "                      WHERE session_id = ?1 AND attachment_id = ?3) "
        "FROM attachments WHERE session_id = ?1 AND owner_device_id = ?2 AND id = ?3");
    SUPPORT_RETURN_IF_ERROR(read);
    read->text(1, session_id).text(2, owner_device_id).text(3, id);
    struct State {
      AttachmentStatus status;
      bool referenced = false;
    };
    auto state = rows::optional_row(*read, [](const sqlite::Row& row) -> StoreResult<State> {
      auto status = row.text(0);
      SUPPORT_RETURN_IF_ERROR(status);
      auto parsed = parse_status(*status);
      SUPPORT_RETURN_IF_ERROR(parsed);
      auto referenced = row.boolean(1);
      SUPPORT_RETURN_IF_ERROR(referenced);
      return State{*parsed, *referenced};
    });
    SUPPORT_RETURN_IF_ERROR(state);
    if (!*state) return false;
    // Either sign of use is enough: a link to a turn, or the attached status even without a link.
    if ((*state)->referenced || (*state)->status == AttachmentStatus::attached)
      return fail(kReferencedByHistory);

    // The identifier is queued in the same write that deletes its row. Without the queue entry
    // nothing would lead back to the files once the row is gone.
    auto queue = connection.prepare("INSERT OR IGNORE INTO attachment_deletions (id) VALUES (?1)");
    SUPPORT_RETURN_IF_ERROR(queue);
    queue->text(1, id);
    auto queued = queue->run();
    SUPPORT_RETURN_IF_ERROR(queued);
    auto remove = connection.prepare(
        "DELETE FROM attachments WHERE session_id = ?1 AND owner_device_id = ?2 AND id = ?3");
    SUPPORT_RETURN_IF_ERROR(remove);
    remove->text(1, session_id).text(2, owner_device_id).text(3, id);
    auto removed = remove->run();
    SUPPORT_RETURN_IF_ERROR(removed);
    return true;
  });
  SUPPORT_RETURN_IF_ERROR(deleted);
  if (!*deleted) return false;
  // Runs after the write has ended, because the drain takes the store's lock itself. If it fails,
  // the error is returned although the row is already gone; the queue entry remains for a later
  // drain.
  auto drained = cleanup_attachment_deletions(store);
  SUPPORT_RETURN_IF_ERROR(drained);
  return true;
}

// Removes everything the session has, attached files included, with no check for use by turns. It
// is meant for sessions whose history goes too.
StoreResult<void> remove_session_attachments(const SqliteStore& store,
                                             std::string_view session_id) {
  auto removed = store.write([&](sqlite::Connection& connection) -> StoreResult<void> {
    // The order matters: the first statement reads the identifiers from the rows that the third
    // deletes.
    for (sqlite::Sql sql : {sqlite::Sql("INSERT OR IGNORE INTO attachment_deletions (id) "
                                        "SELECT id FROM attachments WHERE session_id = ?1"),
                            sqlite::Sql("DELETE FROM attachment_turns WHERE session_id = ?1"),
                            sqlite::Sql("DELETE FROM attachments WHERE session_id = ?1")}) {
      auto statement = connection.prepare(sql);
      SUPPORT_RETURN_IF_ERROR(statement);
      statement->text(1, session_id);
      auto done = statement->run();
      if (!done) return done;
    }
    return {};
  });
  SUPPORT_RETURN_IF_ERROR(removed);
  return cleanup_attachment_deletions(store);
}

// Drops attachments that were never attached or linked and whose time is up. The limit is
// inclusive: with now at 1000, a row expiring at 1000 goes and one expiring at 1001 stays.
StoreResult<void> cleanup_expired_attachments(const SqliteStore& store, std::int64_t now) {
  auto queued = store.write([&](sqlite::Connection& connection) -> StoreResult<void> {
    auto queue = connection.prepare(
        "INSERT OR IGNORE INTO attachment_deletions (id) "
        "SELECT a.id FROM attachments a WHERE a.status != 'attached' AND a.expires_at <= ?1 "
        "AND NOT EXISTS (SELECT 1 FROM attachment_turns t WHERE t.attachment_id = a.id)");
    SUPPORT_RETURN_IF_ERROR(queue);
    queue->integer(1, now);
    auto inserted = queue->run();
    SUPPORT_RETURN_IF_ERROR(inserted);
    // Deletes by membership of the queue, not by repeating the expiry condition. Rows whose
    // identifiers were queued earlier leave as well, so whatever enters the queue must be meant
    // for deletion.
    auto remove = connection.prepare(
        "DELETE FROM attachments WHERE id IN (SELECT id FROM attachment_deletions)");
    SUPPORT_RETURN_IF_ERROR(remove);
    return remove->run();
  });
  SUPPORT_RETURN_IF_ERROR(queued);
  return cleanup_attachment_deletions(store);
}

// Removes the files of every queued identifier and then the queue entries. A failure on one
// identifier does not stop the others: if the second of three cannot be removed, the first and
// third leave the queue, the second stays, and its error is returned at the end.
StoreResult<void> cleanup_attachment_deletions(const SqliteStore& store) {
  // Held until the function returns, so file removal and queue changes happen under one lock.
  // Callers must have finished their own write before they call.
  auto locked = store.lock();
  sqlite::Connection& connection = locked.connection();
  auto read = connection.prepare("SELECT id FROM attachment_deletions");
  SUPPORT_RETURN_IF_ERROR(read);
  auto ids = rows::texts(*read);
  SUPPORT_RETURN_IF_ERROR(ids);

  // Every file first, then one directory sync for all of them, then the queue rows of the
  // identifiers whose files are gone: a purge of many attachments costs one sync, and no
  // identifier leaves the queue before the removal of its files is durable.
  std::optional<StoreError> pending;
  // These are views into the strings of ids, which must stay alive and unchanged until the queue
  // rows are deleted.
  std::vector<std::string_view> gone;
  for (const std::string& id : *ids) {
    if (!is_attachment_id(id)) {
      // Not a name the store ever gave a file; there is nothing of ours to remove.
      support::log::warn("dropping queued attachment deletion with an invalid id: {}",
                         printable(id));
      // Runs outside the transaction below, so the bad entry is gone even if a later step fails.
      // Left in place, it would come up again in every drain.
      auto dropped = delete_queue_row(connection, id);
      if (!dropped) return dropped;
      continue;
    }
    auto removed = remove_files_of(store, id);
    if (!removed) {
      // Keeps only the latest failure; the identifier is not added to gone and so stays queued.
      pending = std::move(removed).error();
      continue;
    }
    gone.push_back(id);
  }
  if (!gone.empty()) {
    auto synced = support::files::sync_directory(store.attachment_root());
    // Returning here leaves every identifier in gone queued. Their files may already be unlinked,
    // which the next drain accepts.
    if (!synced) return support::unexpected(to_store_error(synced.error()));
  }
  // One transaction for all queue rows, so that a large purge does not pay a commit per row;
  // should it fail, the rows stay queued and the next drain, finding the files gone, retries.
  if (!gone.empty()) {
    auto transaction = sqlite::Transaction::begin(connection);
    SUPPORT_RETURN_IF_ERROR(transaction);
    for (std::string_view id : gone) {
      auto dropped = delete_queue_row(connection, id);
      if (!dropped) return dropped;
    }
    auto committed = transaction->commit();
    if (!committed) return committed;
  }
  // Reported last, so that the identifiers that did succeed have left the queue by now.
  if (pending) return support::unexpected(std::move(*pending));
  return {};
}

// Removes every regular .part file in the attachment root, whoever made it. It must not run while
// an upload is staged: the file would lose its name and the later rename in persist() would fail.
StoreResult<void> cleanup_staged_attachment_files(const SqliteStore& store) {
  const std::filesystem::path& root = store.attachment_root();
  DIR* directory = ::opendir(root.c_str());
  if (directory == nullptr) return support::unexpected(system_error(errno));
  // Closes the directory on every return path. root_fd belongs to the same stream and must not be
  // closed separately.
  struct Closer {
    DIR* directory;
    ~Closer() { ::closedir(directory); }
  } closer{directory};
  const int root_fd = ::dirfd(directory);

  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each turn because the calls in the loop body may have set it.
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) return support::unexpected(system_error(errno));
      return {};
    }
    // The entry's own bytes: a name that is not UTF-8 is removed as it is stored.
    const std::string_view name(entry->d_name);
    if (name.size() < 5 || !name.ends_with(".part")) continue;
    struct stat status {};
    // Looks at the entry itself, not at what a link points to, so a symbolic link ending in .part
    // is left alone with a warning.
    if (::fstatat(root_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return support::unexpected(system_error(errno));
    }
    if (!S_ISREG(status.st_mode)) {
      support::log::warn("leaving attachment root entry that is not a regular file: {}",
                         printable(name));
      continue;
    }
    if (::unlinkat(root_fd, entry->d_name, 0) != 0) return support::unexpected(system_error(errno));
  }
}

// Finds attachments whose session has no metadata row or is listed as deleted, and removes them
// session by session. The first failure ends the run; sessions not reached still match the query
// next time.
StoreResult<void> cleanup_deleted_session_attachments(const SqliteStore& store) {
  std::vector<std::string> sessions;
  {
    // The lock is confined to this block and the identifiers are copied out, because
    // remove_session_attachments() goes through the store again for its own write and drain.
    auto locked = store.lock();
    auto read = locked.connection().prepare(
        "SELECT DISTINCT a.session_id FROM attachments a "
        "WHERE NOT EXISTS (SELECT 1 FROM session_meta m WHERE m.session_id = a.session_id) "
        "OR EXISTS (SELECT 1 FROM deleted_sessions d WHERE d.session_id = a.session_id)");
    SUPPORT_RETURN_IF_ERROR(read);
    auto found = rows::texts(*read);
    SUPPORT_RETURN_IF_ERROR(found);
    sessions = std::move(*found);
  }
  for (const std::string& session : sessions) {
    auto removed = remove_session_attachments(store, session);
    if (!removed) return removed;
  }
  return {};
}

}  // namespace orbivel_agent::store::attachments
