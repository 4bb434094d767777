// The replayed disk keeps what was synced and nothing else, so a loss the power-cut test
// reports is the agent's, not the replay's.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "replay.hpp"
#include "testing/temp_dir.hpp"

namespace powerloss {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty here.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Feeds the disk hand-made records instead of traced calls, so the inode numbers are invented and
// need only agree within a test. "kept" is written before any Disk exists and so counts as durable
// from the start.
class ReplayTest : public ::testing::Test {
 protected:
  ReplayTest() {
    fs::create_directories(root());
    std::ofstream(root() / "kept") << "from the start";
  }
  fs::path root() const { return base_.path() / "root"; }
  std::string at(std::string_view name) const { return (root() / name).string(); }
  // Numbers the targets so that each is new. Cutting leaves the disk unchanged, so a test can cut
  // after every step.
  fs::path cut(Disk::Cut kind = Disk::Cut::clean) {
    const fs::path target = base_.path() / ("cut" + std::to_string(++cuts_));
    disk_->materialize(target, kind);
    return target;
  }
  void apply(Op op, std::string path, std::uint64_t inode = 0, std::uint64_t offset = 0,
             std::string data = {}) {
    disk_->apply(Record{op, std::move(path), inode, offset, std::move(data)});
  }

  orbivel_agent::testing::TempDir base_;
  // Empty until the test emplaces it, since Disk reads the root when it is built; apply and cut
  // need it set.
  std::optional<Disk> disk_;
  int cuts_ = 0;
};

TEST_F(ReplayTest, ANewFileNeedsItsOwnSyncAndItsDirectorys) {
  disk_.emplace(root());
  apply(Op::create, at("new"), 900);
  apply(Op::write, at("new"), 900, 0, "content");
  EXPECT_FALSE(fs::exists(cut() / "new")) << "no directory sync yet";
  EXPECT_EQ(read(cut() / "kept"), "from the start");

  apply(Op::sync_dir, root().string());
  EXPECT_EQ(read(cut() / "new"), "") << "named, but its bytes were never synced";
  apply(Op::sync, at("new"), 900);
  EXPECT_EQ(read(cut() / "new"), "content");
}

TEST_F(ReplayTest, ARenameOrUnlinkHoldsOnlyOnceTheDirectoryIsSynced) {
  disk_.emplace(root());
  apply(Op::create, at(".tmp1"), 901);
  apply(Op::write, at(".tmp1"), 901, 0, "replacement");
  apply(Op::sync, at(".tmp1"), 901);
  // The new name travels in the data argument.
  apply(Op::rename, at(".tmp1"), 0, 0, at("kept"));
  // The new bytes are synced, but the durable directory still ties "kept" to its old file.
  EXPECT_EQ(read(cut() / "kept"), "from the start");
  apply(Op::sync_dir, root().string());
  EXPECT_EQ(read(cut() / "kept"), "replacement");

  apply(Op::unlink, at("kept"));
  EXPECT_TRUE(fs::exists(cut() / "kept"));
  apply(Op::sync_dir, root().string());
  EXPECT_FALSE(fs::exists(cut() / "kept"));
}

TEST_F(ReplayTest, AnUnsyncedWriteIsDroppedOrTornAfterItsFirstSector) {
  disk_.emplace(root());
  apply(Op::create, at("db"), 902);
  apply(Op::sync_dir, root().string());
  apply(Op::write, at("db"), 902, 0, std::string(1024, 'a'));
  apply(Op::sync, at("db"), 902);
  apply(Op::write, at("db"), 902, 0, std::string(1024, 'b'));
  EXPECT_EQ(read(cut() / "db"), std::string(1024, 'a'));
  // 1024 bytes are two sectors: the first comes from the torn write, the second from the last
  // sync.
  EXPECT_EQ(read(cut(Disk::Cut::torn) / "db"), std::string(512, 'b') + std::string(512, 'a'));
  // A new file in a directory never synced is lost with the directory.
  apply(Op::mkdir, at("sub"));
  apply(Op::create, at("sub/file"), 903);
  apply(Op::sync, at("sub/file"), 903);
  apply(Op::sync_dir, at("sub"));
  // The entry for "sub/file" is durable, but "sub" has no durable name in the root yet.
  EXPECT_FALSE(fs::exists(cut() / "sub"));
  // This one sync brings back both, without syncing "sub" again.
  apply(Op::sync_dir, root().string());
  EXPECT_TRUE(fs::exists(cut() / "sub" / "file"));
}

}  // namespace
}  // namespace powerloss
