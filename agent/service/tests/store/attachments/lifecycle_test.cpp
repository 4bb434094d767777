/*
 * Follows attachments from being bound to a turn until they are removed: by their owner, by
 * expiry, with their session, or by the sweeps that finish leftover file work. Tests upload
 * through the fixture, act through the store's functions and then check both the rows in the
 * database and the names in the attachment root. Binding stores an event, a command and the links
 * to the turn together, or none of them. Ids whose files must go wait in attachment_deletions
 * until a drain has dealt with them.
 */
#include <fcntl.h>
#include <unistd.h>

#include "attachment_fixture.hpp"
#include "store/images/fixtures.hpp"

namespace orbivel_agent::store::attachments {
namespace {

using testing::AttachmentStoreTest;
namespace fixtures = images::fixtures;

// Its id is the turn id that bind passes beside it, and the stored event must carry this text
// unchanged as its payload.
const std::string kTurnItem = R"({"id":"t1","kind":"turn","status":"running"})";

class Lifecycle : public AttachmentStoreTest {
 protected:
  // Only s1 exists at the start. Tests that name s2 without adding it count on there being no such
  // session.
  Lifecycle() { add_session("s1"); }

  // Three outcomes are possible: an error when the command is refused, an event when it is
  // applied, and an empty optional when the same command was applied before. The turn is t1 in
  // every call, so only the command id tells calls apart as new or repeated.
  StoreResult<std::optional<Event>> bind(std::string_view device, std::string_view command,
                                         const std::vector<AttachmentRef>& references,
                                         std::string_view session = "s1") {
    return apply_attachment_event_command(store(), session, device, command, "t1", kTurnItem,
                                          references);
  }
  std::int64_t stored(sqlite::Sql sql) { return count(sql); }
};

TEST_F(Lifecycle, BindingStoresEventOutcomeAndLinksOnceForAReplay) {
  const AttachmentRecord notes = upload("s1", "dev-1", "text/plain", "notes", "a");
  const AttachmentRecord image =
      upload("s1", "dev-1", "image/png", fixtures::png(fixtures::solid(8, 6, 1, 2, 3)), "b");
  const std::vector<AttachmentRef> references{notes.reference, image.reference};

  auto resolved = resolve_attachments(store(), "s1", references);
  ASSERT_TRUE(resolved) << resolved.error().message;
  // Whole records come back, in the order of the references.
  EXPECT_EQ(*resolved, (std::vector<AttachmentRecord>{notes, image}));

  // Another device of the session binds them.
  auto event = bind("dev-2", "c1", references);
  // Both layers matter: the call must succeed and must also hold an event. An empty optional would
  // mean that this first command was taken for a replay.
  ASSERT_TRUE(event && *event) << (event ? "replayed" : event.error().message);
  EXPECT_EQ((*event)->seq, 1u);
  // The event id joins the session and the sequence number: s1 and 1 give s1:1.
  EXPECT_EQ((*event)->event_id, "s1:1");
  EXPECT_EQ((*event)->kind, "harness.item");
  EXPECT_EQ((*event)->command_id, "c1");
  EXPECT_EQ((*event)->payload, kTurnItem);
  // The outcome is kept as a blob, so it is cast to text for the comparison; the next query checks
  // the stored type itself.
  EXPECT_EQ(text("SELECT CAST(outcome AS TEXT) FROM commands WHERE command_id = ?1", "c1"), "1");
  EXPECT_EQ(text("SELECT typeof(outcome) FROM commands WHERE command_id = ?1", "c1"), "blob");
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachment_turns"), 2);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachments WHERE status = 'attached'"), 2);

  auto replay = bind("dev-2", "c1", references);
  ASSERT_TRUE(replay);
  // A replay succeeds without an event, and the counts below stay as the first call left them: one
  // event, one command, two links.
  EXPECT_EQ(*replay, std::nullopt);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM commands"), 1);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachment_turns"), 2);

  // Attached ones resolve and bind again for a later turn.
  EXPECT_TRUE(resolve_attachments(store(), "s1", references));
  // c2 is a new command, so it is applied although the image is already attached, and the
  // session's sequence goes on to 2.
  auto later = bind("dev-1", "c2", {image.reference});
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->seq, 2u);

  // A turn without attachments is valid too and stores the third event.
  auto empty = bind("dev-1", "c3", {});
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM events"), 3);
}

TEST_F(Lifecycle, ReferencesThatDifferFromTheStoredOnesAreRefusedWhole) {
  const AttachmentRecord notes = upload("s1", "dev-1", "text/plain", "notes", "a");
  const AttachmentRecord image =
      upload("s1", "dev-1", "image/png", fixtures::png(fixtures::solid(8, 6, 1, 2, 3)), "b");
  // Takes the reference by value, so each case alters its own copy and the uploaded record stays
  // as it was.
  auto changed = [](AttachmentRef ref, auto change) {
    change(ref);
    return ref;
  };
  // Each case changes one field, such as a width of 9 for an image stored as 8 by 6, or a size of
  // 6 for the 5 bytes of notes. Resolving and binding have separate messages for a mismatch, but
  // share the one for an id that finds nothing.
  const struct {
    std::string what;
    AttachmentRef reference;
    std::string_view resolve_message, bind_message;
  } cases[] = {
      {"name", changed(notes.reference, [](auto& r) { r.name += " "; }), kResolveMismatch,
       kBindMismatch},
      {"type", changed(notes.reference, [](auto& r) { r.mime_type = "text/csv"; }),
       kResolveMismatch, kBindMismatch},
      {"size", changed(notes.reference, [](auto& r) { r.size_bytes += 1; }), kResolveMismatch,
       kBindMismatch},
      {"width", changed(image.reference, [](auto& r) { r.width = 9; }), kResolveMismatch,
       kBindMismatch},
      {"no height", changed(image.reference, [](auto& r) { r.height.reset(); }), kResolveMismatch,
       kBindMismatch},
      {"width on text", changed(notes.reference, [](auto& r) { r.width = 1; }), kResolveMismatch,
       kBindMismatch},
      {"unknown", changed(notes.reference, [](auto& r) { r.id = "att_" + std::string(48, 'e'); }),
       kMissingAttachment, kMissingAttachment},
      {"not an id", changed(notes.reference, [](auto& r) { r.id = "../x"; }), kMissingAttachment,
       kMissingAttachment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The good reference first: the bad second one must undo its binding too.
    const std::vector<AttachmentRef> references{image.reference, c.reference};
    EXPECT_EQ(resolve_attachments(store(), "s1", references).error().message, c.resolve_message);
    // A command id of its own for each case, so that none can pass as the replay of another.
    EXPECT_EQ(bind("dev-1", "c-" + c.what, references).error().message, c.bind_message);
  }
  // The reference is correct but belongs to s1; s2 is told that it is missing, not that it
  // differs.
  EXPECT_EQ(resolve_attachments(store(), "s2", {notes.reference}).error().message,
            kMissingAttachment);
  // Eight refused binds leave nothing behind. The image was a good reference in all of them, yet
  // it has not become attached.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM commands"), 0);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachment_turns"), 0);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachments WHERE status = 'attached'"), 0);
}

TEST_F(Lifecycle, PendingOrMissingContentCannotBeBound) {
  const std::string pending_id = announce("s1", "dev-1", "text/plain", "later", "p");
  // Agrees with the announcement in each field: "file" is the fixture's default name and "later"
  // has 5 bytes. Only the missing content can cause the refusal.
  const AttachmentRef pending{pending_id, "file", "text/plain", 5, std::nullopt, std::nullopt};
  EXPECT_EQ(resolve_attachments(store(), "s1", {pending}).error().message, kIncompleteUpload);
  // Binding does not single out an unfinished upload as resolving does; it reports the general
  // mismatch.
  EXPECT_EQ(bind("dev-1", "c1", {pending}).error().message, kBindMismatch);

  const AttachmentRecord gone = upload("s1", "dev-1", "text/plain", "here", "g");
  // The row is untouched by this, so the refusals below show that both calls also look at the file
  // on disk.
  std::filesystem::remove(gone.path);
  EXPECT_EQ(resolve_attachments(store(), "s1", {gone.reference}).error().message, kResolveMismatch);
  EXPECT_EQ(bind("dev-1", "c2", {gone.reference}).error().message, kBindMismatch);

  const AttachmentRecord fine = upload("s1", "dev-1", "text/plain", "fine", "f");
  execute("UPDATE session_meta SET trashed_at = 1 WHERE session_id = ?1", "s1");
  // The reference itself is good here; the session's state alone stops the bind.
  EXPECT_EQ(bind("dev-1", "c3", {fine.reference}).error().message, "session is in Trash");
  EXPECT_EQ(stored("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(Lifecycle, OwnersDeleteWhatNoTurnAccepted) {
  const AttachmentRecord kept = upload("s1", "dev-1", "text/plain", "kept", "k");
  const AttachmentRecord dropped =
      upload("s1", "dev-1", "image/png", fixtures::png(fixtures::solid(4, 4, 1, 1, 1)), "d");
  ASSERT_TRUE(bind("dev-1", "c1", {kept.reference}));

  // Once a turn has accepted an attachment, not even the device that uploaded it can delete it.
  EXPECT_EQ(delete_attachment(store(), "s1", "dev-1", kept.reference.id).error().message,
            kReferencedByHistory);
  // Another device, another session and an unknown id all answer false without an error, and none
  // of them removes anything.
  EXPECT_EQ(delete_attachment(store(), "s1", "dev-2", dropped.reference.id).value(), false);
  EXPECT_EQ(delete_attachment(store(), "s2", "dev-1", dropped.reference.id).value(), false);
  EXPECT_EQ(delete_attachment(store(), "s1", "dev-1", "att_" + std::string(48, 'f')).value(),
            false);
  // One file for the text, and two for the image: its content and its preview.
  EXPECT_EQ(files().size(), 3u);

  EXPECT_EQ(delete_attachment(store(), "s1", "dev-1", dropped.reference.id).value(), true);
  // Both files of the image are gone, and the queue is already empty, so the deletion drains what
  // it queues.
  EXPECT_EQ(files(), std::vector<std::string>{kept.reference.id + ".bin"});
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachment_deletions"), 0);

  // An accepted attachment never expires.
  EXPECT_TRUE(cleanup_expired_attachments(store(), std::numeric_limits<std::int64_t>::max()));
  // The cleanup ran at the largest possible time, past any expiry, so acceptance by a turn is what
  // kept this row.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachments"), 1);
}

TEST_F(Lifecycle, ExpiredUploadsGoWithTheirFilesUnlessATurnReferencesThem) {
  add_session("s2");
  const AttachmentRecord expired =
      upload("s1", "dev-1", "image/png", fixtures::png(fixtures::solid(4, 4, 1, 1, 1)), "e");
  const std::string pending = announce("s1", "dev-1", "text/plain", "p", "p");
  const AttachmentRecord referenced = upload("s1", "dev-1", "text/plain", "r", "r");
  const AttachmentRecord fresh = upload("s1", "dev-1", "text/plain", "f", "f");
  // A turn of another session refers to it; the reference alone keeps it.
  execute("INSERT INTO attachment_turns VALUES ('s2', ?1, 't9')", referenced.reference.id);
  // Three of the four uploads now expire at 100; the fresh one keeps the later time it was given.
  for (const std::string& id : {expired.reference.id, pending, referenced.reference.id}) {
    execute("UPDATE attachments SET expires_at = 100 WHERE id = ?1", id);
  }

  // Run at exactly 100, which shows that an expiry equal to the given time counts as reached.
  ASSERT_TRUE(cleanup_expired_attachments(store(), 100));
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachments"), 2);
  // The lookup succeeds and holds no record: value() unwraps the result, and the check is on the
  // optional inside.
  EXPECT_FALSE(attachment_record(store(), "s1", expired.reference.id).value());
  EXPECT_FALSE(attachment_record(store(), "s1", pending).value());
  // Ids are not known beforehand, so min and max put the two names in the sorted order that
  // files() returns.
  EXPECT_EQ(files(), (std::vector<std::string>{
                         std::min(referenced.reference.id, fresh.reference.id) + ".bin",
                         std::max(referenced.reference.id, fresh.reference.id) + ".bin"}));
}

// A file that cannot be removed keeps its identifier queued without stopping the others; the
// next drain finishes the work.
TEST_F(Lifecycle, DrainRetriesWhatFailedAndRemovesTheRest) {
  const AttachmentRecord blocked = upload("s1", "dev-1", "text/plain", "b", "b");
  const AttachmentRecord other = upload("s1", "dev-1", "text/plain", "o", "o");
  std::filesystem::remove(blocked.path);
  std::filesystem::create_directory(blocked.path);  // "<id>.bin" is a directory now
  // A plain remove would take an empty directory, so an entry inside is needed to make it fail.
  std::filesystem::create_directory(blocked.path / "inside");

  auto removed = remove_session_attachments(store(), "s1");
  // The call reports the failure, but only after the rows are gone and the other attachment's file
  // is removed. Only the blocked id stays queued.
  ASSERT_FALSE(removed);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_deletions WHERE id = ?1", blocked.reference.id),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_deletions WHERE id = ?1", other.reference.id),
            0);
  EXPECT_FALSE(std::filesystem::exists(other.path));

  std::filesystem::remove_all(blocked.path);
  // The path no longer exists at all; a file that is already absent counts as removed, so the id
  // leaves the queue.
  ASSERT_TRUE(cleanup_attachment_deletions(store()));
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachment_deletions"), 0);
}

TEST_F(Lifecycle, DrainRemovesEveryFileOfAQueuedId) {
  const std::string id = "att_" + std::string(48, '7');
  for (std::string_view suffix : {".bin", ".part", ".preview.png", ".abcdef.part"}) {
    fixtures::write_file(root() / (id + std::string(suffix)), "x");
  }
  const std::string gone = "att_" + std::string(48, '8');  // its files are already gone
  execute("INSERT INTO attachment_deletions VALUES (?1)", id);
  execute("INSERT INTO attachment_deletions VALUES (?1)", gone);
  // Does not have the form of an id, but must leave the queue as well, or each later drain would
  // meet it again.
  execute("INSERT INTO attachment_deletions VALUES (?1)", "../../etc/passwd");
  ASSERT_TRUE(cleanup_attachment_deletions(store()));
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachment_deletions"), 0);
  // The staged file with a random part is the start-up sweep's.
  EXPECT_EQ(files(), std::vector<std::string>{id + ".abcdef.part"});
}

TEST_F(Lifecycle, StartUpSweepRemovesStagedFilesByTheirStoredNames) {
  const AttachmentRecord kept = upload("s1", "dev-1", "text/plain", "kept", "k");
  // The name need not hold a real id; the .part ending is enough for the sweep to take it.
  fixtures::write_file(root() / "att_x.AbC123.part", "x");
  fixtures::write_file(root() / "\xff\xfe odd.part", "x");  // not UTF-8
  fixtures::write_file(root() / "notes.partial", "x");
  // Two near misses must stay: .partial only starts like .part, and this entry has the right
  // ending but is a directory.
  std::filesystem::create_directory(root() / "folder.part");
  ASSERT_TRUE(cleanup_staged_attachment_files(store()));
  EXPECT_EQ(files(),
            (std::vector<std::string>{kept.reference.id + ".bin", "folder.part", "notes.partial"}));
}

TEST_F(Lifecycle, SweepFailsWhenTheRootCannotBeListed) {
  std::filesystem::remove_all(root());
  // A plain file in place of the root makes listing fail for any user, whereas permission bits
  // would not stop a superuser.
  fixtures::write_file(root(), "not a directory");
  EXPECT_FALSE(cleanup_staged_attachment_files(store()));
}

TEST_F(Lifecycle, AttachmentsOfVanishedSessionsAreRemoved) {
  add_session("gone");
  add_session("dead");
  const AttachmentRecord alive = upload("s1", "dev-1", "text/plain", "a", "a");
  const AttachmentRecord orphan = upload("gone", "dev-1", "text/plain", "o", "o");
  const AttachmentRecord buried =
      upload("dead", "dev-1", "image/png", fixtures::png(fixtures::solid(4, 4, 1, 1, 1)), "d");
  // A link to a turn protects an attachment from expiry, but not from the deletion of its session.
  execute("INSERT INTO attachment_turns VALUES ('dead', ?1, 't1')", buried.reference.id);
  // Two ways for a session to vanish: this one loses its row, the next keeps its row and is marked
  // as deleted.
  delete_session_row("gone");
  tombstone("dead");

  ASSERT_TRUE(cleanup_deleted_session_attachments(store()));
  // Of three attachments only the one in s1 is left. The link of the marked session is gone too,
  // and the image's preview went with its content.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM attachment_turns"), 0);
  EXPECT_EQ(files(), std::vector<std::string>{alive.reference.id + ".bin"});
  (void)orphan;
}

}  // namespace
}  // namespace orbivel_agent::store::attachments
