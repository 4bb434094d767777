// Directory listings of real temporary trees.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "coordinator/error_reply.hpp"
#include "coordinator/filesystem.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::coordinator::filesystem {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using agent_protocol_contracts::rpc::ReplyStatus;
using orbivel_agent::testing::TempDir;
using orbivel_agent::testing::write_file;

// The path goes through the JSON writer, so quotes and other special bytes in it are escaped. The
// options are pasted in as they are and must already be JSON. An empty string leaves the key out,
// while "{}" sends an empty record, so the two make different requests.
std::string request_for(const fs::path& path, std::string options = {}) {
  std::string out = R"({"path":)" + json::to_text(json::Value(path.string()));
  if (!options.empty()) out += R"(,"options":)" + options;
  return out + "}";
}

// ASSERT macros need a function that returns void, so this helper records a failed listing with
// ADD_FAILURE and hands back an empty value. The calling test is not stopped by it.
json::Value listed(std::string_view payload) {
  auto text = list_directory(payload);
  if (!text) {
    ADD_FAILURE() << text.error().code << ": " << text.error().message;
    return {};
  }
  auto value = json::parse(*text);
  EXPECT_TRUE(value);
  return value ? *value : json::Value();
}

// Keeps the order of the reply, so comparing the result with a list checks the sorting as well as
// the content. The listing must have an entries array whose items all have a string name, because
// the lookups are dereferenced unchecked.
std::vector<std::string> names(const json::Value& listing) {
  std::vector<std::string> out;
  for (const auto& e : *listing.find("entries")->if_array()) {
    out.push_back(*e.find("name")->if_string());
  }
  return out;
}

class ListDirectoryTest : public ::testing::Test {
 protected:
  // Replies carry the resolved path of the folder. Where the temporary directory is itself reached
  // through a symlink, dir.path() would not match them, so expectations are built from the
  // canonical form.
  ListDirectoryTest() : root(fs::canonical(dir.path()).string()) {}
  // Must stay declared before root: members are initialised in declaration order, and root is
  // computed from this directory.
  TempDir dir;
  std::string root;
};

TEST_F(ListDirectoryTest, EntriesComeInByteOrderWithTheirKinds) {
  for (const char* name : {"b", "B", "a"}) write_file(dir / name, "x");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "to-sub");
  // The target is never created, so this link has nothing to take a kind from.
  fs::create_symlink(dir / "missing", dir / "broken");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  write_file(dir / ".hidden", "x");

  const auto listing = listed(request_for(dir.path()));
  EXPECT_EQ(*listing.find("path")->if_string(), root);
  EXPECT_EQ(*listing.find("parent_path")->if_string(), fs::path(root).parent_path().string());
  // Byte order puts "." (0x2E) before "B" (0x42) and "B" before "a" (0x61), whatever the locale.
  // "b" comes before "broken" because a prefix sorts first.
  EXPECT_EQ(names(listing), (std::vector<std::string>{".hidden", "B", "a", "b", "broken", "pipe",
                                                      "sub", "to-sub"}));
  const auto text = *list_directory(request_for(dir.path()));
  EXPECT_NE(text.find(R"({"name":"broken","path":")" + root +
                      R"(/broken","kind":"other","hidden":false,"is_symlink":true})"),
            std::string::npos);
  // The kind comes from the target of the link, but the path stays that of the link itself and
  // is_symlink still tells the two apart.
  EXPECT_NE(text.find(R"({"name":"to-sub","path":")" + root +
                      R"(/to-sub","kind":"directory","hidden":false,"is_symlink":true})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("name":"pipe","path":")" + root + R"(/pipe","kind":"other")"),
            std::string::npos);
  EXPECT_NE(
      text.find(R"("name":".hidden","path":")" + root + R"(/.hidden","kind":"file","hidden":true)"),
      std::string::npos);

  // Filters judge what an entry points to; hidden entries can be left out.
  EXPECT_EQ(names(listed(request_for(dir.path(), R"({"type":"directories"})"))),
            (std::vector<std::string>{"sub", "to-sub"}));
  // Of the eight entries, "sub" and "to-sub" are directories, "broken" and "pipe" are of kind
  // other, and ".hidden" falls to include_hidden. That leaves three.
  EXPECT_EQ(names(listed(request_for(dir.path(), R"({"type":"files","include_hidden":false})"))),
            (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(names(listed(request_for(dir.path(), "{}"))).size(), 8u);
  // The array form of both records.
  EXPECT_EQ(names(listed("[" + json::to_text(json::Value(root)) + R"(,["files",false]])")).size(),
            3u);
}

TEST_F(ListDirectoryTest, RootHasNoParentAndLinksResolveToTheirTarget) {
  // The key is present with a null value, so a client can tell the top of the tree without
  // comparing paths.
  EXPECT_TRUE(listed(R"({"path":"/"})").find("parent_path")->is_null());
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  EXPECT_EQ(*listed(request_for(dir / "alias")).find("path")->if_string(), root + "/real");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_FALSE(parent_path("/"));
}

TEST_F(ListDirectoryTest, EmptyRequestListsHome) {
  write_file(dir / ".profile", "x");
  const char* old = std::getenv("HOME");
  // Copied before setenv runs, because changing the variable may invalidate the pointer that
  // getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("HOME", root.c_str(), 1);
  // No payload at all and an empty record both mean that no path was given, and both fall back to
  // HOME.
  for (std::string_view payload : {std::string_view(), std::string_view("{}")}) {
    const auto listing = listed(payload);
    EXPECT_EQ(*listing.find("path")->if_string(), root);
    EXPECT_EQ(names(listing), std::vector<std::string>{".profile"});
  }
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(ListDirectoryTest, FailuresCarryTheirCodeAndStatus) {
  write_file(dir / "file", "x");
  struct Case {
    std::string payload;
    std::string code;
    std::string message;  // empty: not checked
    ReplyStatus status;
  };
  // The first four fail while the request is read: broken JSON, an unknown key at the top, an
  // unknown key inside options, and a repeated key. The others are well formed and fail on what
  // they ask for.
  const Case cases[] = {
      {"not json", "filesystem.invalid", "", ReplyStatus::Invalid},
      {R"({"path":"/","extra":1})", "filesystem.invalid", "", ReplyStatus::Invalid},
      {R"({"path":"/","options":{"hidden":true}})", "filesystem.invalid", "", ReplyStatus::Invalid},
      {R"({"path":"/","path":"/"})", "filesystem.invalid", "", ReplyStatus::Invalid},
      {R"({"path":"relative"})", "filesystem.invalid", "path must be absolute",
       ReplyStatus::Invalid},
      // The filter is judged before the path.
      {R"({"path":"relative","options":{"type":""}})", "filesystem.invalid",
       "unsupported entry type filter", ReplyStatus::Invalid},
      {request_for(dir / "file"), "filesystem.not_directory", "path is not a directory",
       ReplyStatus::Rejected},
      {request_for(dir / "gone"), "filesystem.not_found", "No such file or directory",
       ReplyStatus::Rejected},
  };
  for (const auto& c : cases) {
    auto result = list_directory(c.payload);
    ASSERT_FALSE(result) << c.payload;
    EXPECT_EQ(result.error().code, c.code) << c.payload;
    EXPECT_EQ(reply_status(result.error()), c.status) << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message) << c.payload;
    }
    // Cases without a message of their own failed in the request reader, whose wording is left
    // open here apart from the shared prefix.
    if (c.code == "filesystem.invalid" && c.message.empty()) {
      EXPECT_TRUE(result.error().message.starts_with("invalid request: ")) << c.payload;
    }
  }
}

TEST_F(ListDirectoryTest, ANameThatIsNotUtf8FailsTheWholeListing) {
  write_file(dir / "fine", "x");
  // The byte 0xFF never occurs in valid UTF-8. The leading dot also makes the entry hidden, which
  // the second round of the loop needs.
  write_file(dir / ".\xFF", "x");
  // Refused even when hidden entries are left out: the name rule comes first.
  for (const char* options : {"{}", R"({"include_hidden":false})"}) {
    auto result = list_directory(request_for(dir.path(), options));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "filesystem.unsupported_name");
    EXPECT_EQ(result.error().message, "entry name is not UTF-8");
    EXPECT_EQ(reply_status(result.error()), ReplyStatus::Rejected);
  }
}

TEST_F(ListDirectoryTest, UnreadableFolderIsPermissionDenied) {
  fs::create_directory(dir / "locked");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "locked").c_str(), 0);
  // Built before the fork, so the child only has to change its user and run the listing.
  const std::string payload = request_for(dir / "locked");
  // Root reads every folder: the listing runs in a child that has become an ordinary user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, since a process that has given up user 0 may no longer change
    // it. Exit code 2 is kept for a failed switch, which the parent turns into a skip. _exit ends
    // the child without running the test framework's own shutdown a second time.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto result = list_directory(payload);
    ::_exit(!result && result.error().code == "filesystem.permission_denied" &&
                    reply_status(result.error()) == ReplyStatus::Rejected
                ? 0
                : 1);
  }
  int status = 0;
  // The folder gets its mode back only after the child has ended, otherwise the child could find
  // it readable.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod((dir / "locked").c_str(), 0700);
  // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become an ordinary user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One entry's JSON length for a file named `name` in `folder`.
std::size_t entry_size(const std::string& folder, const std::string& name) {
  // "true" is one byte shorter than "false", so a hidden entry is one byte shorter than a visible
  // one with a name of the same length. The search for an exact fit depends on that.
  const std::string hidden = name.front() == '.' ? "true" : "false";
  // Follows the reply's layout byte for byte, with the name counted twice, once alone and once in
  // the path. A visible name of n bytes gives folder + 70 + 2n. Names must need no JSON escaping,
  // or the sum would be too low.
  return (R"({"name":")" + name + R"(","path":")" + folder + "/" + name +
          R"(","kind":"file","hidden":)" + hidden + R"(,"is_symlink":false})")
      .size();
}

TEST_F(ListDirectoryTest, TheReplyMayHoldExactlyFourMebibytes) {
  // Long names fill the folder to a little below the limit...
  std::size_t size = list_directory(request_for(dir.path()))->size();
  // Fill entries of about root + 290 bytes stop with a gap of 270 to root + 560 bytes, which
  // one name of 1 to 254 bytes can fill exactly.
  for (std::size_t count = 0; kListingLimit - size > root.size() + 560; ++count) {
    const std::string name = std::string(100, 'n') + std::to_string(count);
    write_file(dir / name, "");
    // Every entry but the first brings a comma with it.
    size += entry_size(root, name) + (count > 0 ? 1 : 0);
  }
  // Checks the running sum against a real reply before the exact fit is worked out from it.
  ASSERT_EQ(list_directory(request_for(dir.path()))->size(), size);
  // ...and one more file makes it exactly the limit: its entry and its comma fill the rest.
  const std::size_t rest = kListingLimit - size - 1;
  std::string last;
  // Each extra letter adds two bytes, so one starting character reaches only every second size. At
  // 150 bytes a "z" name gives root + 370 and a "." name root + 369, so together they cover odd
  // and even gaps. Stopping at 254 leaves room for the byte that may be added below, as a file
  // name may have 255.
  for (std::size_t length = 1; length < 255 && last.empty(); ++length) {
    for (const char* start : {"z", "."}) {
      std::string candidate = start + std::string(length - 1, 'z');
      if (entry_size(root, candidate) == rest) last = candidate;
    }
  }
  ASSERT_FALSE(last.empty());
  write_file(dir / last, "");
  auto exact = list_directory(request_for(dir.path()));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), kListingLimit);

  // One byte more: a visible name of the same length is one byte longer in JSON than a hidden
  // one, a hidden name one longer is one byte longer than a visible one.
  fs::remove(dir / last);
  const std::string over = last.front() == '.' ? "y" + last.substr(1) : "." + last;
  write_file(dir / over, "");
  // Confirms that the reply would be the limit plus exactly one byte, so the refusal below tests
  // the boundary itself.
  ASSERT_EQ(entry_size(root, over), rest + 1);
  auto too_big = list_directory(request_for(dir.path()));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, "filesystem.listing_too_large");
  EXPECT_EQ(too_big.error().message, "directory listing exceeds 4 MiB");
  EXPECT_EQ(reply_status(too_big.error()), ReplyStatus::Rejected);
}

}  // namespace
}  // namespace orbivel_agent::coordinator::filesystem
