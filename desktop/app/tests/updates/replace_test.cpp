// The replace of the installed program: the new file in place and executable, the old one kept
// on failure, and a replace killed at any moment leaving one of the two files, complete.
#include "updates/replace.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/crypto/sha256.hpp"
#include "testing/process_fixture.hpp"

extern char** environ;

namespace orbivel_desktop::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string digest_of(const fs::path& path) {
  support::crypto::Sha256Stream stream;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    stream.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  auto digest = stream.finish();
  return digest ? std::string(digest->begin(), digest->end()) : std::string();
}

void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UpdateReplace, PutsTheNewFileInPlaceExecutable) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "Orbivel.AppImage";
  write(target, "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(replace_executable(target, bytes_of("new build")));
  EXPECT_EQ(testing::read_file(target), "new build");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // A directory it cannot write to: nothing changes.
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  write(locked / "Orbivel.AppImage", "old");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(replace_executable(locked / "Orbivel.AppImage", bytes_of("new")));
    EXPECT_EQ(testing::read_file(locked / "Orbivel.AppImage"), "old");
  }
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_FALSE(replace_executable(dir.path() / "missing" / "Orbivel.AppImage", bytes_of("x")));
  EXPECT_FALSE(replace_executable("", bytes_of("x")));
}

// A child replaces the file back and forth; SIGKILL at a random moment must leave exactly one
// of the two contents behind, whole.
TEST(UpdateReplace, AKilledReplaceLeavesTheOldOrTheNewFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "Orbivel.AppImage";
  std::mt19937 random(std::random_device{}());
  auto noise = [&random](std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
      const std::uint32_t word = random();
      std::memcpy(out.data() + i, &word, 4);
    }
    return out;
  };
  // Sizes differ, so a look at the size tells which one is in place.
  const std::string old_content = noise(2 << 20);
  const std::string new_content = noise((2 << 20) + 4096);
  write(dir.path() / "old", old_content);
  write(dir.path() / "new", new_content);
  const std::string old_digest = digest_of(dir.path() / "old");
  const std::string new_digest = digest_of(dir.path() / "new");

  std::uniform_int_distribution<int> pause_us(0, 30'000);
  int saw_old = 0;
  int saw_new = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    write(target, old_content);
    const std::string program = REPLACE_CHILD;
    const std::string target_text = target.string();
    const std::string old_path = (dir.path() / "old").string();
    const std::string new_path = (dir.path() / "new").string();
    // The child starts with the new content, so the first completed replace shows.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(target_text.c_str()),
                    const_cast<char*>(new_path.c_str()), const_cast<char*>(old_path.c_str()),
                    nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::error_code ignored;
    while (fs::file_size(target, ignored) != new_content.size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was still replacing when it was killed";

    const std::string left = digest_of(target);
    EXPECT_TRUE(left == old_digest || left == new_digest);
    saw_old += left == old_digest;
    saw_new += left == new_digest;
  }
  EXPECT_EQ(saw_old + saw_new, 12);
}

}  // namespace
}  // namespace orbivel_desktop::updates
