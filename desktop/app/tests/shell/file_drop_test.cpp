// Dropped-file grants and the bounded reader, on real files in a temporary directory.
#include "shell/file_drop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace shell = orbivel_desktop::shell;
using namespace std::chrono_literals;

namespace {

// The access object gets its time from now_, so a test ages a grant by adding to now_ and never
// sleeps.
class DropGrantTest : public ::testing::Test {
 protected:
  DropGrantTest() : access_(shell::FileDropSettings{60s, [this] { return now_; }}) {}

  // Flattens the outcome to "ok" or "code: message", so one comparison checks both the code and
  // the wording.
  std::string claim(std::string_view window, const std::vector<std::string>& paths) {
    auto claimed = access_.claim(window, paths);
    return claimed ? "ok" : claimed.error().code + ": " + claimed.error().message;
  }

  // Declared before access_, whose clock reads it, so it already has its value when access_ is
  // built.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  shell::FileDropAccess access_;
};

// The answer when the window holds no grant. The next one is for a grant that exists but does not
// cover the claim: too many paths, none, one that was not dropped, or a grant that is too old.
constexpr const char* again = "drop.not_granted: Drop these files onto the composer again.";
constexpr const char* fewer = "drop.refused: Drop up to 10 files onto the composer again.";

TEST_F(DropGrantTest, AClaimConsumesTheWholeGrantOfItsOwnWindow) {
  access_.grant("main", {"/a/1", "/a/2", "/a/3", "/a/4", "/a/5"});
  // A claim from another window finds nothing and leaves main's grant alone. Main then claims two
  // of its five paths, which uses up all five, so the other three get `again` rather than `fewer`.
  EXPECT_EQ(claim("computer-x", {"/a/1"}), again);
  EXPECT_EQ(claim("main", {"/a/1", "/a/2"}), "ok");
  EXPECT_EQ(claim("main", {"/a/3", "/a/4", "/a/5"}), again);

  // A second grant replaces the first instead of adding to it. The refused claim for /old does not
  // use up the new grant, so /new can still be claimed.
  access_.grant("main", {"/old"});
  access_.grant("main", {"/new"});
  EXPECT_EQ(claim("main", {"/old"}), fewer);
  EXPECT_EQ(claim("main", {"/new"}), "ok");

  access_.grant("main", {"/a"});
  access_.revoke("main");
  EXPECT_EQ(claim("main", {"/a"}), again);
}

TEST_F(DropGrantTest, RefusedClaimsLeaveTheGrantInPlace) {
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("/f" + std::to_string(i));
  // The grant itself may hold eleven paths; the limit of ten applies to the claim.
  access_.grant("main", eleven);
  EXPECT_EQ(claim("main", eleven), fewer);
  EXPECT_EQ(claim("main", {}), fewer);
  // One path outside the grant refuses the whole claim, /f1 included.
  EXPECT_EQ(claim("main", {"/f1", "/not-dropped"}), fewer);
  // Compared as paths: a doubled separator names the same file.
  EXPECT_EQ(claim("main", {"//f1", "/f2"}), "ok");
}

TEST_F(DropGrantTest, AGrantLastsExactlySixtySeconds) {
  access_.grant("main", {"/a"});
  // The limit is inclusive: a grant aged exactly 60 seconds still works and one aged 61 does not.
  // The first claim used up its grant, so the second case needs a new one.
  now_ += 60s;
  EXPECT_EQ(claim("main", {"/a"}), "ok");
  access_.grant("main", {"/a"});
  now_ += 61s;
  EXPECT_EQ(claim("main", {"/a"}), fewer);
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("orbivel-drop-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, std::size_t size, char fill = 'x') {
    auto path = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the path is handed back.
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path.string();
  }

  // Success gives "read", so a read that should have been refused shows up as a plain mismatch.
  static std::string read_error(const std::vector<std::string>& paths) {
    auto read = shell::read_dropped_files(paths);
    return read ? "read" : read.error().code + ": " + read.error().message;
  }

  std::filesystem::path dir_;
};

TEST_F(ReaderTest, TheTotalIsBoundedAtTwentyMebibytes) {
  constexpr std::size_t limit = 20 * 1024 * 1024;
  auto exact = shell::read_dropped_files({file("exact.bin", limit)});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ((*exact)[0].bytes.size(), limit);
  const char* over = "files.too_large: Selected files exceed the 20 MiB total limit.";
  EXPECT_EQ(read_error({file("over.bin", limit + 1)}), over);
  // Each half is 10485761 bytes and fits alone; together they make 20971522, two over the limit of
  // 20971520, so it is the sum that is refused.
  EXPECT_EQ(read_error({file("half1.bin", limit / 2 + 1), file("half2.bin", limit / 2 + 1)}), over);
}

TEST_F(ReaderTest, FilesComeBackInOrderWithNameTypeAndBytes) {
  // The link is followed for its bytes, but the name and type come from the link itself: "link.MD"
  // gives text/markdown, where target.txt would give text/plain. The three 'a' characters appear
  // as 97.
  std::filesystem::create_symlink(file("target.txt", 3, 'a'), dir_ / "link.MD");
  auto read = shell::read_dropped_files({(dir_ / "link.MD").string(), file("empty.json", 0)});
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  std::string json;
  shell::write_dropped_files(*read, json);
  EXPECT_EQ(json, R"([{"name":"link.MD","mimeType":"text/markdown","bytes":[97,97,97]},)"
                  R"({"name":"empty.json","mimeType":"application/json","bytes":[]}])");
  // No paths is a success with no files, unlike an empty claim, which is refused.
  EXPECT_EQ(shell::read_dropped_files({})->size(), 0u);
}

TEST_F(ReaderTest, RefusalsEndTheWholeRead) {
  std::string good = file("good.txt", 1);
  // The same file eleven times: entries are counted, not distinct files.
  std::vector<std::string> eleven(11, good);
  EXPECT_EQ(read_error(eleven), "files.too_many: Select up to 10 files at a time.");
  // The good file comes first and is still not returned; one bad entry fails the call.
  EXPECT_EQ(read_error({good, dir_.string()}),
            "files.not_a_file: Select files rather than folders.");
  // The quotes in the name have to come back escaped with backslashes in the message.
  std::string missing = (dir_ / "gone \"x\".txt").string();
  EXPECT_EQ(read_error({good, missing}), "files.unreadable: Could not read attachment file \"" +
                                             dir_.string() +
                                             "/gone \\\"x\\\".txt\": No such file or directory");
  // The byte 0xff never occurs in UTF-8, so the name is refused although the file exists and can
  // be read.
  std::string bad_name = file("bad\xff.txt", 1);
  EXPECT_EQ(read_error({bad_name}),
            "files.unsupported_name: Selected file has an unsupported name");
}

TEST_F(ReaderTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  // Opening a FIFO for reading normally blocks until a writer opens it, and here none does. The
  // reader has to find out what the path is without such an open.
  auto fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The thread holds its own share of the promise and a copy of the path, so it can still finish
  // after the test has failed and returned.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  // Detached: were the read to block, the test fails rather than hangs.
  std::thread([answer, fifo] { answer->set_value(read_error({fifo})); }).detach();
  // Asserted before get(), which would otherwise block without limit.
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), "files.not_a_file: Select files rather than folders.");
}

// The fallback application/octet-stream covers an extension with no type of its own (.gz), a name
// that only begins with a dot and a name without one.
TEST(MimeTypes, FollowTheExtensionWhateverItsCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},
      {"a.JPEG", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      {"a.svg", "image/svg+xml"},
      {"a.log", "text/plain"},
      {"README.md", "text/markdown"},
      {"a.pdf", "application/pdf"},
      {"a.tar.gz", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(shell::dropped_file_type(name), type) << name;
}

}  // namespace
