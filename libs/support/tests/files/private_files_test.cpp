/*
 * Runs the file helpers against a real directory: making private directories, reading with a size
 * bound, writing with or without replacement, and creating uniquely named files. The tests plant
 * files, links and other entries with known modes, call a helper, and then look at the mode, the
 * contents and the list of names left behind. That list is how a forgotten temporary file would
 * show.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files/atomic_write.hpp"
#include "support/files/bounded_read.hpp"
#include "support/files/directory.hpp"
#include "support/files/unique_file.hpp"

namespace fs = std::filesystem;
using support::files::Error;
using support::files::ModeRepair;
using support::files::Replace;

namespace {

// Gives each test an empty directory of its own and removes it with its contents afterwards, so
// names() shows just what the test and the helpers left there.
class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen letters over the X characters in place, so it needs a writable
    // string, and root_ is set from that string after the call.
    std::string pattern = (fs::temp_directory_path() / "private-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path put(const std::string& name, const std::string& contents, mode_t mode = 0600) {
    fs::path path = root_ / name;
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // put returns. The chmod that follows sets the exact mode, since that of a new file depends on
    // the umask.
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), mode);
    return path;
  }

  static mode_t mode_of(const fs::path& path) {
    // lstat reports on a link itself rather than on its target. The mask below drops the file type
    // and keeps the permission bits with the set-id and sticky bits.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  static std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_)) {
      out.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(PrivateFiles, DirectoryIsMadePrivateButParentsKeepTheirMode) {
  // The umask belongs to the whole process, so it is set to a known value and put back at the end.
  // With 022 the parent comes out as 0777 less 022, which is 0755.
  mode_t old_mask = ::umask(022);
  fs::path data = root_ / "orbivel" / "production";
  ASSERT_TRUE(support::files::create_private_directory(data));
  EXPECT_EQ(mode_of(data), 0700);
  EXPECT_EQ(mode_of(root_ / "orbivel"), 0755);

  ::chmod(data.c_str(), 0755);
  // The directory now exists with mode 0755, so this call must tighten it as well as succeed.
  ASSERT_TRUE(support::files::create_private_directory(data));
  EXPECT_EQ(mode_of(data), 0700);
  ::umask(old_mask);
}

TEST_F(PrivateFiles, ReadAcceptsUpToTheBoundAndNoMore) {
  struct Case {
    std::size_t size;
    std::size_t bound;
    bool ok;
  };
  // The bound is inclusive: 16384 bytes pass a bound of 16384 and one more byte fails. An empty
  // file is a successful read of nothing.
  for (Case c : {Case{16384, 16384, true}, Case{16385, 16384, false}, Case{131072, 131072, true},
                 Case{0, 16384, true}, Case{1 << 20, 16384, false}}) {
    SCOPED_TRACE(c.size);
    fs::path path = put("record.json", std::string(c.size, 'x'));
    auto read = support::files::read_bounded(path, c.bound, ModeRepair::make_private);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read->size(), c.size);
    } else {
      EXPECT_EQ(read.error().kind, Error::Kind::too_large);
    }
  }
}

TEST_F(PrivateFiles, ReadMakesTheFilePrivateEvenWhenItIsRefused) {
  // The file is 20000 bytes against a bound of 16384, so the read fails, yet the mode must still
  // change from 0644 to 0600.
  fs::path path = put("big.json", std::string(20000, 'x'), 0644);
  auto read = support::files::read_bounded(path, 16384, ModeRepair::make_private);
  ASSERT_FALSE(read);
  EXPECT_EQ(mode_of(path), 0600);

  fs::path other = put("other.json", "{}", 0644);
  // With ModeRepair::leave the read succeeds and the wider mode stays.
  ASSERT_TRUE(support::files::read_bounded(other, 16384, ModeRepair::leave));
  EXPECT_EQ(mode_of(other), 0644);
}

TEST_F(PrivateFiles, ReadRefusesAnythingButARegularFile) {
  fs::path target = put("target.json", "{}", 0644);
  fs::create_symlink(target, root_ / "link.json");
  fs::create_directory(root_ / "dir.json");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "fifo.json").c_str(), 0600), 0);

  for (const char* name : {"link.json", "dir.json", "fifo.json"}) {
    SCOPED_TRACE(name);
    auto read = support::files::read_bounded(root_ / name, 16384, ModeRepair::make_private);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Error::Kind::not_regular_file);
  }
  // The link's target was neither read through nor made private.
  EXPECT_EQ(mode_of(target), 0644);
}

TEST_F(PrivateFiles, ReadOfAMissingFileIsENOENT) {
  auto read = support::files::read_bounded(root_ / "absent.json", 16384, ModeRepair::make_private);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Error::Kind::system);
  // For the system kind, code carries the errno value.
  EXPECT_EQ(read.error().code, ENOENT);
}

TEST_F(PrivateFiles, ReplacingWriteLeavesAPrivateFileAndNoTemporary) {
  // The old file starts at 0644, so the final 0600 shows that the mode is not taken over from the
  // file being replaced.
  fs::path path = put("agent.network.json", "old", 0644);
  ASSERT_TRUE(support::files::write_private_file(path, "new", {Replace::existing, 16384}));
  EXPECT_EQ(contents_of(path), "new");
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(names(), std::vector<std::string>{"agent.network.json"});
}

TEST_F(PrivateFiles, WriteWithoutReplaceKeepsAnExistingFile) {
  fs::path path = put("agent.identity.json", "original", 0600);
  auto written = support::files::write_private_file(path, "other", {Replace::never, 16384});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EEXIST);
  EXPECT_EQ(contents_of(path), "original");
  // A refused write must also clean up after itself, leaving the original as the only name.
  EXPECT_EQ(names(), std::vector<std::string>{"agent.identity.json"});

  fs::path fresh = root_ / "fresh.json";
  ASSERT_TRUE(support::files::write_private_file(fresh, "x", {Replace::never, 16384}));
  EXPECT_EQ(contents_of(fresh), "x");
}

TEST_F(PrivateFiles, OfRacingWritersWithoutReplaceExactlyOneWins) {
  fs::path path = root_ / "agent.identity.json";
  std::atomic<int> wins = 0;
  std::vector<std::thread> writers;
  // All eight threads aim at the same path, so the existence check and the creation of the name
  // must be one atomic step; done separately, two writers could both find the name free. The
  // counter is atomic because the threads share it, and it is read after they have all been
  // joined.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      if (support::files::write_private_file(path, std::to_string(i), {Replace::never, 16})) {
        ++wins;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(names(), std::vector<std::string>{"agent.identity.json"});
}

TEST_F(PrivateFiles, WriteRefusesWhatItsReaderCouldNotRead) {
  fs::path path = root_ / "record.json";
  // The last option is the size limit, here the same bound that the reader uses. One byte over is
  // refused and leaves no file at all, while exactly 16384 bytes can be written and read back.
  auto too_big =
      support::files::write_private_file(path, std::string(16385, 'x'), {Replace::existing, 16384});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, Error::Kind::too_large);
  EXPECT_TRUE(names().empty());

  ASSERT_TRUE(support::files::write_private_file(path, std::string(16384, 'x'),
                                                 {Replace::existing, 16384}));
  EXPECT_TRUE(support::files::read_bounded(path, 16384, ModeRepair::make_private));
}

TEST_F(PrivateFiles, WriteNeedsAnExistingParentDirectory) {
  auto missing = support::files::write_private_file(root_ / "absent" / "record.json", "{}",
                                                    {Replace::existing, 16384});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_TRUE(names().empty());

  // A bare name has no directory part, and it is refused with a kind of its own instead of being
  // written to the working directory. An absent parent, above, reports ENOENT.
  auto bare = support::files::write_private_file("record.json", "{}", {Replace::existing, 16384});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, Error::Kind::missing_directory);
}

}  // namespace

namespace {

// With no random letters every draw is the same name: a file or a link planted there is never
// opened, written through or followed, and the draws give up.
TEST_F(PrivateFiles, UniqueFileNeverOpensWhatIsPlantedAtItsName) {
  const support::files::UniqueName fixed{
      .prefix = "staged", .suffix = ".part", .random_letters = 0, .attempts = 3};
  const fs::path victim = put("victim", "keep");
  // The link leads to an existing file, so an open that followed it would succeed and could change
  // the victim. All three attempts must instead find the name taken.
  fs::create_symlink(victim, root_ / "staged.part");
  auto refused = support::files::create_unique_file(root_, fixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::too_many_temporary_files);
  std::ifstream victim_file(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim_file), {}), "keep");

  auto created =
      support::files::create_unique_file(root_, {.prefix = "staged.", .suffix = ".part"});
  ASSERT_TRUE(created);
  const std::string name = created->path.filename().string();
  EXPECT_EQ(created->path.parent_path(), root_);
  // The 18 characters are 7 for the prefix, 5 for the suffix and 6 random letters, the number used
  // when the caller sets none.
  EXPECT_TRUE(name.starts_with("staged.") && name.ends_with(".part") && name.size() == 18) << name;
  EXPECT_EQ(mode_of(created->path), 0600u);
  // The file comes back already open, so a caller can write through the descriptor without opening
  // the name again.
  EXPECT_GE(created->fd.get(), 0);
}

}  // namespace
