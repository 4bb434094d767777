// Installs and removals of adapter packages in the background: the operation a device follows in
// the snapshot, one operation per adapter at a time, launches refused meanwhile, and adapters
// that are in use or cannot be read.
#include <fstream>

#include "operations_fixture.hpp"
#include "orbivel_adapter_manager/catalog/catalog.hpp"

namespace orbivel_agent::managed_adapters::testing {
namespace {

using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The tests need a program that exists and can be run, not one that does anything. The id is left
// at its default, which the tests address as "fake".
fake_catalog::AdapterPackage package(std::string version) {
  return {.version = std::move(version), .program = "/bin/true"};
}

// First a plain install of 1.0.0, then an update to 1.1.0 stopped in mid-download, so that the
// state during an operation can be examined without racing against its end.
TEST_F(OperationsTest, AnInstallReportsItsProgressAndHoldsOffWhatWouldCollide) {
  const auto v1 = fake_catalog::serve_package(service, package("1.0.0"));
  auto owner = open({v1});
  ASSERT_TRUE(owner);
  ASSERT_TRUE(install(*owner, "fake", "r1"));
  await_done("fake", 1);
  EXPECT_EQ(operation_text(*owner, "fake"),
            R"({"error":null,"phase":"installed",)"
            R"("progress":{"id":"fake","phase":"ready","version":"1.0.0"},"request_id":"r1"})");
  EXPECT_EQ(owner->launchable_ids(), std::vector<std::string>{"fake"});

  // An update whose download the service holds after ten bytes.
  auto gate = std::make_shared<Gate>();
  // The package is built but not yet served, unlike with serve_package, because the route has to
  // deliver its archive through the gate.
  auto v2 = fake_catalog::build_package(package("1.1.0"), service.url("/packages/v2.tar.gz"));
  service.route("/packages/v2.tar.gz", {Gate::hold(gate, v2.archive, 10)});
  // The owner must know the new record before the install starts, as the install names only the id
  // and takes the version from the catalog.
  ASSERT_TRUE(owner->replace_catalog(catalog_of({v2.record})));
  ASSERT_TRUE(install(*owner, "fake", "r2"));
  // This says that the service has paused after ten bytes, not that the client has counted them.
  // The loop below therefore polls the snapshot until the progress catches up.
  ASSERT_EQ(gate->reached.wait_for(10s), std::future_status::ready);

  const std::string in_the_middle =
      R"({"error":null,"phase":"installing","progress":{"downloaded":10,"phase":"downloading",)"
      R"("total":)" +
      std::to_string(v2.archive.size()) + R"(},"request_id":"r2"})";
  // If the expected text does not appear in time the loop just ends, and the comparison after it
  // fails with the actual text.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (operation_text(*owner, "fake") != in_the_middle &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Until the update completes, the entry keeps 1.0.0 as installed next to the offered 1.1.0.
  const auto entry = entry_of(owner->snapshot(), "fake");
  EXPECT_EQ(text(entry.find("operation")), in_the_middle);
  EXPECT_EQ(text(entry.find("installation_state")), R"("installed")");
  EXPECT_EQ(text(entry.find("installed_version")), R"("1.0.0")");
  EXPECT_EQ(text(entry.find("version")), R"("1.1.0")");

  // The same request again starts nothing; anything else is refused while it runs.
  EXPECT_TRUE(owner->start_install("fake", "r2"));
  // These calls go to the owner directly. The fixture's install() would count the accepted repeat
  // of r2 as another started operation, and since only one end is reported for r2, the fixture's
  // destructor would wait out its 30 seconds.
  EXPECT_EQ(owner->start_install("fake", "r3").error().message,
            "provider operation already running");
  EXPECT_EQ(owner->remove("fake").error().message, "provider operation already running");
  // During an operation launch() gives an error rather than an empty entry, yet the adapter stays
  // in the launchable list.
  EXPECT_EQ(owner->launch("fake").error().message, "adapter package operation in progress");
  EXPECT_EQ(owner->launchable_ids(), std::vector<std::string>{"fake"});

  gate->release();
  // The count is cumulative for the id: 1 was the install of 1.0.0, 2 is this update.
  await_done("fake", 2);
  EXPECT_EQ(operation_text(*owner, "fake"),
            R"({"error":null,"phase":"installed",)"
            R"("progress":{"id":"fake","phase":"ready","version":"1.1.0"},"request_id":"r2"})");
  auto launched = owner->launch("fake");
  ASSERT_TRUE(launched && *launched);
  // The entry holds its lease without the concrete type, and the cast is unchecked, so it must
  // name the type that was stored. The pointer is valid only while launched keeps the lease.
  const auto* lease = static_cast<const am::manager::PackageLease*>((*launched)->lease.get());
  EXPECT_EQ(lease->package().version, "1.1.0");
  // The version it replaced was cleaned up; the repeated request downloaded nothing.
  EXPECT_FALSE(fs::exists(root / "packages/fake/1.0.0"));
  int downloads = 0;
  for (const auto& request : service.requests())
    downloads += request.target == "/packages/v2.tar.gz";
  EXPECT_EQ(downloads, 1);
}

TEST_F(OperationsTest, RemovalWaitsUntilNoAdapterProcessHoldsTheVersion) {
  const auto v1 = fake_catalog::serve_package(service, package("1.0.0"));
  // An empty optional means success. The package is put into the store before the owner opens it.
  ASSERT_EQ(fake_catalog::install_adapter(root, package("1.0.0")), std::nullopt);
  auto owner = open({v1});
  ASSERT_TRUE(owner);
  const auto credentials = fs::canonical(root / "credentials/fake");
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the removal starts.
  std::ofstream(credentials / "token") << "signed in";

  auto running = owner->launch("fake");  // a process of the adapter is running
  ASSERT_TRUE(running && *running);
  // The removal is accepted although the version is in use. The refusal comes from the background
  // work and appears in the snapshot as a failed operation, with an empty request id because
  // remove() takes none.
  ASSERT_TRUE(remove(*owner, "fake"));
  await_done("fake", 1);
  EXPECT_EQ(operation_text(*owner, "fake"),
            R"({"error":"provider is in use by an adapter process","phase":"failed",)"
            R"("progress":null,"request_id":""})");
  EXPECT_EQ(owner->launchable_ids(), std::vector<std::string>{"fake"});
  EXPECT_TRUE(fs::exists(root / "packages/fake/1.0.0/.package.json"));

  // Dropping the launch entry releases its hold on the version, as the end of the adapter process
  // would.
  running = {};
  ASSERT_TRUE(remove(*owner, "fake"));
  await_done("fake", 2);
  auto entry = entry_of(owner->snapshot(), "fake");
  // A finished removal leaves no operation behind, whereas a finished install stays visible as
  // "installed". The entry itself remains because the catalog still offers the package.
  EXPECT_EQ(text(entry.find("operation")), "null");
  EXPECT_EQ(text(entry.find("installation_state")), "null");
  EXPECT_EQ(text(entry.find("installed_version")), "null");
  EXPECT_EQ(text(entry.find("readiness")), "null");
  EXPECT_TRUE(owner->launchable_ids().empty());
  EXPECT_FALSE(fs::exists(root / "packages/fake/1.0.0"));
  // With nothing installed the call fails at once and starts no background work, so it does not
  // count for the waits.
  EXPECT_EQ(owner->remove("fake").error().message, "provider is not installed");

  // The sign-in survives: a reinstall finds the same credentials directory and its contents.
  ASSERT_TRUE(install(*owner, "fake", "again"));
  // Two removals, one of them failed, and this install make three.
  await_done("fake", 3);
  auto launched = owner->launch("fake");
  ASSERT_TRUE(launched && *launched);
  EXPECT_EQ((*launched)->environment.at("ORBIVEL_ADAPTER_STORAGE"), credentials.string());
  EXPECT_EQ(read_file(credentials / "token"), "signed in");
  EXPECT_EQ(text(entry_of(owner->snapshot(), "fake").find("readiness")), R"("unchecked")");
}

TEST_F(OperationsTest, AFailedInstallLeavesTheStoreCleanAndTheAdapterFree) {
  auto damaged = fake_catalog::serve_package(service, package("1.0.0"));
  // The archive served is intact; only the digest in the record is changed, so the download
  // succeeds and the check after it fails.
  damaged["verification"]["sha256"] = std::string(64, '0');
  auto owner = open({damaged});
  ASSERT_TRUE(owner);
  ASSERT_TRUE(install(*owner, "fake", "r1"));
  await_done("fake", 1);
  // The progress keeps the last stage reached, which shows that the failure came while verifying
  // and not while downloading.
  EXPECT_EQ(operation_text(*owner, "fake"),
            R"({"error":"package checksum mismatch","phase":"failed",)"
            R"("progress":{"phase":"verifying"},"request_id":"r1"})");
  EXPECT_FALSE(fs::exists(root / "packages/fake/1.0.0"));
  // is_empty() throws for a missing path, so the staging directory itself must still exist, with
  // nothing left in it.
  EXPECT_TRUE(fs::is_empty(root / ".staging"));
  // Nothing stays marked busy: the adapter can be asked for and installed again.
  auto launched = owner->launch("fake");
  // Success with an empty entry means "not installed". An adapter still marked busy would give an
  // error here instead.
  ASSERT_TRUE(launched);
  EXPECT_FALSE(*launched);
  ASSERT_TRUE(install(*owner, "fake", "r2"));
  // The record is still wrong, so this attempt fails as well, but failed operations also count as
  // ended. What matters is that it was accepted and replaced r1.
  await_done("fake", 2);
  EXPECT_EQ(text(entry_of(owner->snapshot(), "fake").find("operation")->find("request_id")),
            R"("r2")");

  // An adapter the catalog does not offer to this host gets no operation at all.
  EXPECT_EQ(owner->start_install("other", "r3").error().message,
            "provider is not in the first-party catalog");
  EXPECT_TRUE(entry_of(owner->snapshot(), "other").is_null());
}

TEST_F(OperationsTest, AnUnreadableSelectionIsListedAndCanBeRemoved) {
  ASSERT_EQ(fake_catalog::install_adapter(root, package("1.0.0")), std::nullopt);
  // The selection still names 1.0.0, but the package's own record is gone, so the store can no
  // longer tell how to launch it.
  fs::remove(root / "packages/fake/1.0.0/.package.json");
  auto owner = open({});
  ASSERT_TRUE(owner);
  // The catalog is empty, so this entry comes from the selection alone: the id serves as display
  // name and provider, the description is generic and the state is "update_required".
  EXPECT_EQ(json::to_text(owner->snapshot()),
            R"({"agent_support":{"minimum_version":null,"status":"supported"},"entries":[)"
            R"({"available":false,"description":"Coding agent adapter","display_name":"fake",)"
            R"("id":"fake","installation_state":"update_required","installed_version":"1.0.0",)"
            R"("operation":null,"platform":"linux-x64","provider":"fake","readiness":null,)"
            R"("ready":false,"version":"1.0.0"}],"host":"linux-x64","refresh":null})");
  EXPECT_TRUE(owner->launchable_ids().empty());
  auto launched = owner->launch("fake");
  ASSERT_TRUE(launched);
  EXPECT_FALSE(*launched);

  ASSERT_TRUE(remove(*owner, "fake"));
  await_done("fake", 1);
  // Neither the catalog nor the selection names the adapter any more, so its entry disappears
  // entirely.
  EXPECT_EQ(json::to_text(*owner->snapshot().find("entries")), "[]");
  EXPECT_FALSE(fs::exists(root / "packages/fake/1.0.0"));
  EXPECT_EQ(read_file(root / "current.json"), R"({"schema_version":1,"current":{}})");
}

// A fresh agent on the built-in catalog, while the first refresh of its start-up is held by the
// catalog service, then once it has come in.
TEST_F(OperationsTest, SnapshotOfAFreshAgentDuringAndAfterItsFirstRefresh) {
  auto gate = std::make_shared<Gate>();
  const auto offered = fake_catalog::serve_package(service, package("1.0.0"));
  // With 0 the service sends the head and pauses before the first body byte, which keeps the
  // refresh unfinished.
  service.route("/catalog/v2/catalog",
                {Gate::hold(gate, fake_catalog::catalog_text({offered}), 0)});
  auto builtin = am::catalog::Catalog::parse(am::catalog::builtin_catalog_text());
  ASSERT_TRUE(builtin);
  auto refreshed = std::make_shared<std::promise<void>>();
  auto s = settings();
  s.loop_interval = std::chrono::hours(1);
  s.on_refresh_done = [refreshed] { refreshed->set_value(); };
  auto opened = ManagedAdapters::open_remote(root, std::move(*builtin),
                                             service.url("/catalog/v2/catalog"), s);
  // Opening returns although the catalog reply is still held back, so it does not wait for the
  // refresh.
  ASSERT_TRUE(opened) << opened.error().message;
  auto& owner = **opened;
  ASSERT_EQ(gate->reached.wait_for(10s), std::future_status::ready);

  const auto fresh = owner.snapshot();
  EXPECT_EQ(text(fresh.find("refresh")), R"({"checked_at":null,"error":null,"refreshing":true})");
  EXPECT_EQ(text(fresh.find("agent_support")), R"({"minimum_version":null,"status":"supported"})");
  EXPECT_EQ(text(fresh.find("host")), R"("linux-x64")");
  std::vector<std::string> ids;
  for (const auto& entry : *fresh.find("entries")->if_array()) {
    ids.push_back(*entry.find("id")->if_string());
    // The built-in records are listed for display but cannot be installed, which the refused
    // start_install below confirms.
    EXPECT_EQ(text(entry.find("available")), "false");
    EXPECT_EQ(text(entry.find("installation_state")), "null");
    EXPECT_EQ(text(entry.find("installed_version")), "null");
    EXPECT_EQ(text(entry.find("operation")), "null");
    EXPECT_EQ(text(entry.find("readiness")), "null");
    EXPECT_EQ(text(entry.find("ready")), "false");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_EQ(owner.start_install("codex", "r1").error().message,
            "provider is not in the first-party catalog");

  gate->release();
  ASSERT_EQ(refreshed->get_future().wait_for(10s), std::future_status::ready);
  const auto after = owner.snapshot();
  EXPECT_EQ(text(after.find("refresh")->find("refreshing")), "false");
  EXPECT_EQ(text(after.find("refresh")->find("error")), "null");
  EXPECT_FALSE(after.find("refresh")->find("checked_at")->is_null());
  // The fetched catalog replaces the built-in one instead of being merged with it: two entries
  // before, one now.
  EXPECT_EQ(after.find("entries")->if_array()->size(), 1u);
  EXPECT_EQ(text(entry_of(after, "fake").find("available")), "true");
}

}  // namespace
}  // namespace orbivel_agent::managed_adapters::testing
