// The installed-adapter store: opening, inventory, leases, selections, removal and clean-up.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orbivel_adapter_manager/manager/manager.hpp"
#include "orbivel_adapter_manager/payload/cache.hpp"
#include "store_fixture.hpp"
#include "support/files/bounded_read.hpp"

namespace orbivel_adapter_manager::manager {
namespace {

using testing::install_files;
using testing::shipped_package;

// Runs Manager against a real directory tree in a temporary directory and checks both what the
// calls return and what they leave on disk. Tests that need packages write them straight into the
// store with install_files. The selections saved in current.json decide which version resolve
// leases, and a lease in turn holds back remove and cleanup. An open manager locks the store, and
// so does a lease that outlives it, so a test must let both go before it can open the same root
// again. The last test needs no store and checks the JSON form of Progress.
catalog::Catalog empty_catalog() {
  return catalog::Catalog{};
}

// Dereferences the result unchecked, so the file must exist and fit the limit of 1 << 20 =
// 1,048,576 bytes.
std::string read(const std::filesystem::path& p) {
  return *support::files::read_bounded(p, 1 << 20, support::files::ModeRepair::leave);
}

// GoogleTest builds a new fixture object for each test, so no store state passes from one test to
// the next.
class Store : public ::testing::Test {
 protected:
  // Hands back the Expected itself so that a test can look at either the manager or the error. The
  // catalog is empty, so no package in these tests comes from it.
  Expected<Manager> open() { return Manager::open(root(), catalog::agent_host(), empty_catalog()); }
  std::filesystem::path root() const { return temp_ / "adapters"; }

  // Outlives the managers and leases local to a test body, since the fixture is destroyed after
  // the body returns.
  testing::TempDir temp_;
};

TEST_F(Store, OpeningCreatesTheLayoutLocksAndEmptiesStaging) {
  {
    // The block limits the life of this manager: its lock must be released before the open further
    // down can succeed.
    auto store = open();
    ASSERT_TRUE(store) << store.error().chain();
    // There is no current.json yet, as opening alone does not write a selection file.
    EXPECT_EQ(testing::tree(root()),
              (std::vector<std::string>{".lock", ".staging", "packages", "runtimes"}));
    struct stat st;
    ::stat(root().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(store->current().empty());

    // The lock also holds between two managers in the same process.
    auto second = open();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "adapter store is already in use");
  }
  // Leftovers of both kinds, a nested directory and a plain file, are written while no manager is
  // open; the next open has to clear them.
  testing::write_file(root() / ".staging/.tmpabcdef/deep/file", "x");
  testing::write_file(root() / ".staging/stray", "x");
  auto again = open();
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(testing::tree(root() / ".staging").empty());
}

TEST_F(Store, OpeningRefusesBadDirectoriesAndState) {
  std::filesystem::create_directories(temp_ / "real");
  std::filesystem::create_directories(root());
  // The link leads to a real directory, so a check that followed links would accept it.
  std::filesystem::create_directory_symlink(temp_ / "real", root() / "packages");
  EXPECT_EQ(open().error().message, "store directory is not a directory");
  // Removes the link, not its target. It has to go so that the cases below get past the directory
  // check and reach the state file.
  std::filesystem::remove(root() / "packages");

  struct Case {
    const char* text;
    const char* message;
  };
  // Each text breaks one rule: a schema other than 1, an unknown member, a missing member, a
  // version that climbs out of its directory, and text after the end of the JSON value.
  for (const Case& c :
       {Case{R"({"schema_version":2,"current":{}})", "unsupported installed state schema"},
        Case{R"({"schema_version":1,"current":{},"x":1})", "invalid installed adapter state"},
        Case{R"({"schema_version":1})", "invalid installed adapter state"},
        Case{R"({"schema_version":1,"current":{"codex":"../x"}})", "unsafe path component"},
        Case{R"({"schema_version":1,"current":{"codex":"1.0.0"}} x)",
             "invalid installed adapter state"}}) {
    testing::write_file(root() / "current.json", c.text);
    auto store = open();
    ASSERT_FALSE(store) << c.text;
    EXPECT_EQ(store.error().message, c.message) << c.text;
  }
}

TEST_F(Store, SelectionsAreSavedCompactAndSorted) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->save_current({}));
  EXPECT_EQ(read(root() / "current.json"), R"({"schema_version":1,"current":{}})");
  // Neither version is installed, so saving does not ask whether a selection can be used. The new
  // map replaces the old one as a whole.
  ASSERT_TRUE(store->save_current({{"b", "1.0.0"}, {"a", "2.0.0"}}));
  EXPECT_EQ(read(root() / "current.json"),
            R"({"schema_version":1,"current":{"a":"2.0.0","b":"1.0.0"}})");
  struct stat st;
  ::stat((root() / "current.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The five entries are the four made by opening plus current.json.
  EXPECT_EQ(testing::tree(root()).size(), 5u);  // no temporary file left
}

TEST_F(Store, ListingPutsVersionsInByteOrderAndSkipsWhatIsNotInstalled) {
  auto store = open();
  ASSERT_TRUE(store);
  install_files(root(), shipped_package("codex", "0.9.0"));
  // Numeric order would put 0.9.0 first. Byte order compares '1' with '9' at the first difference,
  // so 0.10.0 comes first.
  install_files(root(), shipped_package("codex", "0.10.0"));
  install_files(root(), shipped_package("abc", "1.0.0"));
  // Not installed: no receipt, another identity, a missing file, a stray file.
  std::filesystem::create_directories(root() / "packages/codex/1.0.0");
  install_files(root(), shipped_package("codex", "2.0.0"));
  // The directory now says 3.0.0 while the receipt inside still says 2.0.0.
  std::filesystem::rename(root() / "packages/codex/2.0.0", root() / "packages/codex/3.0.0");
  auto missing = install_files(root(), shipped_package("codex", "4.0.0"));
  std::filesystem::remove(missing / "NOTICE.md");
  testing::write_file(root() / "packages/codex/stray", "x");
  ASSERT_TRUE(store->save_current({{"codex", "0.9.0"}, {"gone", "1.0.0"}, {"codex-x", "1.0.0"}}));

  auto listing = store->installed();
  ASSERT_TRUE(listing) << listing.error().chain();
  std::vector<std::string> names;
  for (const auto& p : *listing)
    names.push_back(p.package.id + "@" + p.package.version + (p.current ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"abc@1.0.0", "codex@0.10.0", "codex@0.9.0*"}));

  auto unusable = store->unavailable();
  // The codex selection is absent because 0.9.0 is installed and readable.
  ASSERT_EQ(unusable.size(), 2u);
  EXPECT_EQ(unusable[0].provider, "codex-x");
  EXPECT_EQ(unusable[1].provider, "gone");

  // A stray file inside a provider directory is skipped, but one beside the provider directories
  // fails the whole listing.
  testing::write_file(root() / "packages/file", "x");
  EXPECT_EQ(store->installed().error().message, "invalid provider store entry");
}

TEST_F(Store, ReceiptChecks) {
  auto store = open();
  ASSERT_TRUE(store);
  auto dir = install_files(root(), shipped_package("codex", "1.0.0"));
  EXPECT_TRUE(store->read_package("codex", "1.0.0"));
  EXPECT_EQ(store->read_package("codex", "..").error().message, "unsafe path component");

  // One byte more than 1 MiB (1,048,576).
  testing::write_file(dir / ".package.json", std::string(1'048'577, ' '));
  EXPECT_EQ(store->read_package("codex", "1.0.0").error().message, "invalid package receipt");
  // The identity still matches the directory, which leaves the platform as the only mismatch.
  auto mac = shipped_package("codex", "1.0.0");
  mac.platform = "macos-arm64";
  testing::write_file(dir / ".package.json", catalog::receipt_text(mac));
  EXPECT_EQ(store->read_package("codex", "1.0.0").error().message,
            "package target incompatible with host");
  testing::write_file(dir / ".package.json",
                      catalog::receipt_text(shipped_package("codex", "1.0.1")));
  EXPECT_EQ(store->read_package("codex", "1.0.0").error().message,
            "package receipt identity mismatch");
  // A good receipt is put back so that the next failures come from the files it lists.
  testing::write_file(dir / ".package.json",
                      catalog::receipt_text(shipped_package("codex", "1.0.0")));
  // The default option replaces the whole mode, leaving 0400 with no execute bit.
  std::filesystem::permissions(dir / "bin/adapter", std::filesystem::perms::owner_read);
  EXPECT_EQ(store->read_package("codex", "1.0.0").error().message,
            "package executable is not executable");
  std::filesystem::remove(dir / "NOTICE.md");
  // The link's target is a regular file and is still refused. The executable also remains without
  // its execute bit, so this error shows that the file type check is reported first.
  std::filesystem::create_symlink(dir / "bin/adapter", dir / "NOTICE.md");
  EXPECT_EQ(store->read_package("codex", "1.0.0").error().message,
            "required package resource must be a regular file");
}

TEST_F(Store, LeasesMarkVersionsInUseAndBlockRemoval) {
  auto store = open();
  ASSERT_TRUE(store);
  const auto dir = install_files(root(), shipped_package("codex", "1.0.0"));
  // The package is on disk but not selected, and resolve goes by the selection.
  EXPECT_EQ(store->resolve("codex").error().message, "provider not installed");
  ASSERT_TRUE(store->save_current({{"codex", "1.0.0"}}));

  auto first = store->resolve("codex");
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ((*first)->executable(), dir / "bin/adapter");
  EXPECT_EQ((*first)->runtime_root(), dir);
  EXPECT_EQ((*first)->environment(),
            (std::map<std::string, std::string>{{"CODEX_BIN", (dir / "runtime/codex").string()}}));
  auto second = store->resolve("codex");
  ASSERT_TRUE(second);
  EXPECT_TRUE(store->installed()->front().in_use);
  EXPECT_EQ(store->remove("codex", "1.0.0").error().message, "adapter version is in use");
  // Drops one of two leases on the same version; the other must still block removal.
  first->reset();
  EXPECT_EQ(store->remove("codex", "1.0.0").error().message, "adapter version is in use");
  second->reset();
  EXPECT_FALSE(store->installed()->front().in_use);

  // Removing the selected version also clears its selection, in memory and in current.json, while
  // the provider directory stays.
  ASSERT_TRUE(store->remove("codex", "1.0.0"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(root() / "packages/codex"));
  EXPECT_TRUE(store->current().empty());
  EXPECT_EQ(read(root() / "current.json"), R"({"schema_version":1,"current":{}})");
}

TEST_F(Store, LeaseKeepsTheStoreLockedAfterTheStoreGoes) {
  std::shared_ptr<PackageLease> lease;
  {
    auto store = open();
    ASSERT_TRUE(store);
    install_files(root(), shipped_package("codex", "1.0.0"));
    // resolve_version needs no saved selection. The lease is declared outside the block so that it
    // outlives the manager.
    lease = *store->resolve_version("codex", "1.0.0");
  }
  EXPECT_EQ(open().error().message, "adapter store is already in use");
  lease.reset();
  EXPECT_TRUE(open());
}

TEST_F(Store, CleanupKeepsCurrentAndLeasedAndDropsUnreferencedRuntimes) {
  auto store = open();
  ASSERT_TRUE(store);
  install_files(root(), shipped_package("codex", "1.0.0"));
  install_files(root(), shipped_package("codex", "2.0.0"));
  install_files(root(), shipped_package("codex", "3.0.0"));
  const auto prepared = testing::prepared_package("claude", "1.0.0");
  const auto prepared_dir = install_files(root(), prepared);
  ASSERT_TRUE(payload::prepare(prepared, prepared_dir, prepared_dir / "rt.tar.gz",
                               store->runtimes_dir(), store->staging_dir(), {}));
  const std::string kept_key = *payload::reference(prepared_dir);
  // Has the form of a runtime key but belongs to no package, so cleanup should delete it.
  std::filesystem::create_directories(store->runtimes_dir() / std::string(64, 'A'));
  ASSERT_TRUE(store->save_current({{"codex", "3.0.0"}, {"claude", "1.0.0"}}));
  auto lease = store->resolve_version("codex", "1.0.0");
  ASSERT_TRUE(lease);

  // Empty although claude is selected and has a prepared runtime: the only lease is on codex
  // 1.0.0.
  auto keys = store->protected_runtime_keys();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());

  auto removed = store->cleanup();
  ASSERT_TRUE(removed) << removed.error().chain();
  // Of the three codex versions, 1.0.0 is leased and 3.0.0 is selected, which leaves 2.0.0 to
  // remove. The claude runtime stays because its package does.
  EXPECT_EQ(*removed, (std::vector<std::pair<std::string, std::string>>{{"codex", "2.0.0"}}));
  EXPECT_EQ(testing::tree(store->runtimes_dir()).front(), kept_key);
  EXPECT_FALSE(std::filesystem::exists(store->runtimes_dir() / std::string(64, 'A')));
  EXPECT_TRUE(std::filesystem::exists(root() / "packages/codex/1.0.0"));

  // A name that cannot be a key makes cleanup fail instead of being deleted or passed over.
  std::filesystem::create_directories(store->runtimes_dir() / "g-not-a-key");
  EXPECT_EQ(store->cleanup().error().message, "invalid runtime cache key");
}

TEST(Progress, ValuesCarryTheirPhaseKeys) {
  EXPECT_EQ(
      support::json::to_text(
          Progress{.phase = Progress::Phase::ready, .id = "codex", .version = "1.0.0"}.to_value()),
      R"({"id":"codex","phase":"ready","version":"1.0.0"})");
  // Members left unset are omitted, not written as null or zero, and keys come out in alphabetical
  // order.
  EXPECT_EQ(
      support::json::to_text(
          Progress{.phase = Progress::Phase::downloading, .downloaded = 5, .total = 9}.to_value()),
      R"({"downloaded":5,"phase":"downloading","total":9})");
  EXPECT_EQ(support::json::to_text(Progress{.phase = Progress::Phase::activating}.to_value()),
            R"({"phase":"activating"})");
}

}  // namespace
}  // namespace orbivel_adapter_manager::manager
