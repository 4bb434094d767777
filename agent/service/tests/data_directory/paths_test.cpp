/*
 * Checks how the agent's data directory is worked out from two environment values and then made on
 * disk. The values are passed to resolve_from as arguments, so no test has to change the
 * environment of the process. Resolving comes first and does not need the directories to exist;
 * create then makes the data directory and sets its mode.
 */
#include "data_directory/paths.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace orbivel_agent::data_directory {
namespace {

using orbivel_agent::testing::mode_of;
using orbivel_agent::testing::TempDir;

// An empty value counts as unset, so "" for the first falls back to the home directory. A relative
// first value is refused outright, even with a usable home beside it.
TEST(Paths, ResolveFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* data_dir;  // null: the error below
    const char* error;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/orbivel/production", nullptr},
      {"", "/home/u", "/home/u/.local/share/orbivel/production", nullptr},
      {nullptr, "/home/u", "/home/u/.local/share/orbivel/production", nullptr},
      {"relative/data", "/home/u", nullptr, "The OS user data directory must be absolute"},
      {nullptr, "home/u", nullptr, "The OS user data directory must be absolute"},
      {nullptr, nullptr, nullptr, "Cannot locate the OS user data directory"},
      {"", "", nullptr, "Cannot locate the OS user data directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    auto paths = Paths::resolve_from(c.xdg, c.home);
    if (c.data_dir == nullptr) {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(paths);
    std::filesystem::path data_dir = c.data_dir;
    EXPECT_EQ(paths->data_dir, data_dir);
    EXPECT_EQ(paths->database, data_dir / "agent.sqlite");
    EXPECT_EQ(paths->adapters, data_dir / "adapters");
    EXPECT_EQ(paths->attachments, data_dir / "attachments");
  }
}

// The adapters and attachments paths are only named here; create leaves them unmade.
TEST(Paths, CreateMakesOnlyTheDataDirectoryPrivate) {
  TempDir base;
  auto paths = Paths::resolve_from(base.path().c_str(), nullptr);
  ASSERT_TRUE(paths);
  ASSERT_TRUE(paths->create());
  EXPECT_EQ(mode_of(paths->data_dir), 0700);
  EXPECT_FALSE(std::filesystem::exists(paths->adapters));
  EXPECT_FALSE(std::filesystem::exists(paths->attachments));

  ::chmod(paths->data_dir.c_str(), 0755);
  // Creating again succeeds on an existing directory and narrows its mode, here from 0755 back to
  // 0700.
  ASSERT_TRUE(paths->create());
  EXPECT_EQ(mode_of(paths->data_dir), 0700);
}

TEST(Paths, CreateReportsTheSystemsError) {
  TempDir base;
  // The file takes the name of a parent of the data directory, base/orbivel/production, so that
  // directory cannot be made.
  orbivel_agent::testing::write_file(base / "orbivel", "a file where a directory belongs");
  auto paths = Paths::resolve_from(base.path().c_str(), nullptr);
  ASSERT_TRUE(paths);
  EXPECT_FALSE(paths->create());
}

}  // namespace
}  // namespace orbivel_agent::data_directory
