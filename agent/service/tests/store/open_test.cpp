// Opening: the schema, the ownership lock, private files and the attachment directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/ownership_lock.hpp"
#include "store_fixture.hpp"

namespace orbivel_agent::store::testing {
namespace {

namespace fs = std::filesystem;

// The mask keeps the set-id and sticky bits along with the permissions, so an expected 0700 also
// rules those out. If stat fails, the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

using OpenTest = StoreTest;

TEST_F(OpenTest, AFreshOpenCreatesTheWholeSchema) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
                  "AND name NOT LIKE 'sqlite_%'"),
            18);
  // SQLite's automatic indexes for primary keys and unique columns have no SQL text, so only
  // indexes created by a statement are counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
  // Matching the stored SQL shows that the index is partial, which its name alone would not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'session_meta_purge_after' "
                  "AND sql LIKE '%WHERE purge_after IS NOT NULL%'"),
            1);
  EXPECT_EQ(text("SELECT singleton || ':' || revision FROM discovery_clock"), "1:0");
  EXPECT_EQ(count("SELECT version FROM transcript_projection_version"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('workspaces') WHERE name = 'hidden'"), 1);
  EXPECT_EQ(text("PRAGMA journal_mode"), "delete");  // no pragma changed it
  EXPECT_EQ(mode_of(attachments()), 0700u);
  EXPECT_TRUE(fs::exists(database() + ".lock"));
  EXPECT_TRUE(store->holds_lock_file());
}

TEST_F(OpenTest, ASecondOpenWhileHeldFailsUntilTheLastCopyIsGone) {
  // The copy shares ownership of the lock, so resetting the fixture's store below is not enough to
  // free the database.
  SqliteStore copy = *store;
  auto second = open();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "database is already owned by another Orbivel Agent");

  store.reset();
  EXPECT_FALSE(open().has_value()) << "the copy still holds the lock";
  copy = SqliteStore(std::move(copy));  // moving shares nothing new
  { SqliteStore last = std::move(copy); }
  // The last owner was destroyed at the end of the block above. The variable copy is still in
  // scope, but it was moved from and holds nothing.
  auto third = open();
  EXPECT_TRUE(third.has_value()) << third.error().message;
}

TEST_F(OpenTest, TheLockFileAndTheDatabaseAreCloseOnExec) {
  int checked = 0;
  // On Linux this directory has one symlink for each open descriptor, named by its number and
  // pointing at the open file.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // Skips links that cannot be read and descriptors that belong to something outside the test
    // directory, such as the terminal or a pipe.
    if (ec || target.parent_path() != dir.path()) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    ++checked;
  }
  // The lower bound keeps the test from passing when the filter matched no file.
  EXPECT_GE(checked, 2);  // agent.sqlite and agent.sqlite.lock
}

TEST_F(OpenTest, AnAdapterOutlivingADeadAgentDoesNotKeepTheLock) {
  // The forked agent must be able to take the lock, so the fixture gives it up first.
  store.reset();
  // Only the child learns the adapter's process id, so the pipe carries it back to the parent.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  // The child leaves through _exit, so no destructor runs and the lock goes away only as the
  // kernel closes the descriptors.
  if (agent == 0) {
    // The agent: opens the store, starts an adapter, and dies without unlocking anything.
    auto held = open();
    pid_t adapter = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    // No file actions are passed, so the adapter inherits each descriptor that is not
    // close-on-exec. An inherited lock descriptor would outlive the agent.
    if (!held || ::posix_spawn(&adapter, sleep_path, nullptr, nullptr, argv, environ) != 0) {
      // Zero tells the parent that the setup failed; it asserts a positive id.
      adapter = 0;
    }
    (void)!::write(pipe_fds[1], &adapter, sizeof adapter);
    ::_exit(0);
  }
  pid_t adapter = 0;
  ASSERT_EQ(::read(pipe_fds[0], &adapter, sizeof adapter), static_cast<ssize_t>(sizeof adapter));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  int status = 0;
  ::waitpid(agent, &status, 0);
  ASSERT_GT(adapter, 0);
  // The agent has been reaped and the adapter is still sleeping, so only a descriptor leaked to
  // the adapter could make this open fail.
  auto reopened = open();
  ::kill(adapter, SIGKILL);
  EXPECT_TRUE(reopened.has_value()) << reopened.error().message;
}

TEST_F(OpenTest, TheDatabaseAndItsJournalArePrivate) {
  // With this mask an ordinary file would come out as 0644, so 0600 on the journal has to come
  // from somewhere else. The mask belongs to the whole process and is restored at the end.
  const mode_t previous = ::umask(022);
  EXPECT_EQ(mode_of(database()), 0600u);
  {
    auto locked = store->lock();
    // The transaction stays open because in delete mode the journal is removed at commit.
    ASSERT_TRUE(locked.connection()
                    .execute("BEGIN; INSERT INTO deleted_sessions VALUES ('x', 1);")
                    .has_value());
    ASSERT_TRUE(fs::exists(database() + "-journal"));
    EXPECT_EQ(mode_of(database() + "-journal"), 0600u);
    // Ends the open transaction before the connection is given back.
    locked.connection().abandon_transaction();
  }
  ::umask(previous);
}

TEST_F(OpenTest, AWiderDatabaseFileAndAttachmentDirectoryAreNarrowed) {
  store.reset();
  ASSERT_EQ(::chmod(database().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(attachments().c_str(), 0755), 0);
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ(mode_of(database()), 0600u);
  EXPECT_EQ(mode_of(attachments()), 0700u);
}

TEST(OpenMemory, TakesNoLockFileAndStillMakesTheAttachmentDirectory) {
  TempDir dir;
  // None of the parent directories exist yet, so the open has to create the whole chain.
  const fs::path root = dir.path() / "a" / "b" / "attachments";
  auto store = schema::open_with_attachment_root(":memory:", root);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_FALSE(store->holds_lock_file());
  EXPECT_EQ(mode_of(root), 0700u);
  // Finding only directories shows that neither a database nor a lock file was written.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
  // Two in-memory stores are two databases.
  EXPECT_TRUE(schema::open_with_attachment_root(":memory:", root).has_value());
}

TEST(OpenFailure, AnAttachmentRootThatCannotBeMadeGivesTheSystemText) {
  TempDir dir;
  // A regular file in the middle of the path makes creating a directory below it fail.
  std::ofstream(dir.path() / "file") << "x";
  auto store = schema::open_with_attachment_root((dir.path() / "agent.sqlite").string(),
                                                 dir.path() / "file" / "attachments");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message, "Not a directory");
  // The failed open released its lock.
  EXPECT_TRUE(schema::open_with_attachment_root((dir.path() / "agent.sqlite").string(),
                                                dir.path() / "attachments")
                  .has_value());
}

TEST(OwnershipLockTest, ALockFileThatCannotBeOpenedGivesTheSystemText) {
  auto lock = OwnershipLock::acquire("/nonexistent-dir/agent.sqlite.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message, "No such file or directory");
}

}  // namespace
}  // namespace orbivel_agent::store::testing
