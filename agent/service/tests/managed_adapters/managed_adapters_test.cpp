/*
 * Drives ManagedAdapters over adapter stores in temporary directories and checks what a caller
 * sees: launch entries, snapshots, error messages and whether coding is allowed. The first tests
 * open with a fixed catalog; installed_store() prepares a store on disk beforehand and run()
 * executes the resulting configuration as a real child process. The last test opens through Remote
 * against a fake catalog service and waits for the start-up refresh before it looks at anything.
 * One store admits one owner at a time, so each owner has to be gone before the same root is
 * opened again.
 */
#include "managed_adapters/managed_adapters.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>

#include <gtest/gtest.h>

#include "fake_catalog/fake_catalog.hpp"
#include "store_fixture.hpp"
#include "support/json/write.hpp"
#include "testing/temp_dir.hpp"

// run() reads this array to pass the test's own variables on to the child.
extern char** environ;

namespace orbivel_agent::managed_adapters {
namespace {

namespace fs = std::filesystem;
namespace amt = orbivel_adapter_manager::testing;
using am::catalog::Catalog;

// Text goes through the real parser, so a malformed record shows up here. EXPECT is used because
// ASSERT cannot stand in a function that returns a value; after a failure the test goes on with an
// empty catalog.
Catalog catalog_of(std::initializer_list<support::json::Value> packages,
                   std::string_view support = R"({"status":"supported"})") {
  auto parsed = Catalog::parse(amt::catalog_text(packages, support));
  EXPECT_TRUE(parsed) << parsed.error().chain();
  return parsed ? std::move(*parsed) : Catalog{};
}

// Only the version differs from the valid sample record. A test that needs another adapter
// overwrites the id, and the display name stays "Codex" unless it is changed too.
support::json::Value codex_value(std::string_view version) {
  auto v = amt::valid_package_value();
  amt::at(v, {"version"}) = version;
  return v;
}

// A store with codex 1.0.0 installed and current; its entry program records how it was run.
fs::path installed_store(const fs::path& root) {
  const auto dir = amt::install_files(root, amt::shipped_package("codex", "1.0.0"));
  // Replaces the installed entry program with a script that writes four fields separated by "|":
  // storage directory, CODEX_BIN, arguments and working directory. The owner_all permission is
  // what makes it executable.
  amt::write_file(dir / "bin/adapter",
                  "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$ORBIVEL_ADAPTER_STORAGE\" \"$CODEX_BIN\" "
                  "\"$*\" \"$(pwd)\" > \"$OUT\"\n",
                  fs::perms::owner_all);
  // This manager is local and is destroyed on return, which frees the store for the owner the test
  // opens next.
  auto store = am::manager::Manager::open(root, am::catalog::agent_host(), Catalog{});
  EXPECT_TRUE(store);
  EXPECT_TRUE(store->save_current({{"codex", "1.0.0"}}));
  return dir;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// then fails instead of the read.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the configuration as the coordinator's pool would: program, arguments, directory and
// the launch entry's environment on top of ours.
int run(const harness::HarnessConfig& config, const harness::Environment& extra) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& [name, value] : extra) env_text.push_back(name + "=" + value);
  // Pointers are taken only after env_text is complete: a later push_back could move the strings
  // and leave them dangling. The arguments below follow the same order, and both arrays must end
  // in a null pointer.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{config.program};
  argv_text.insert(argv_text.end(), config.args.begin(), config.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The directory changes in the child only, so the test process keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, config.working_directory.c_str());
  pid_t pid = 0;
  // posix_spawn searches no PATH, so the program must be a path. It returns an error number
  // directly instead of setting errno.
  const int spawned =
      posix_spawn(&pid, config.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status, not the exit code. It is 0 only for a normal exit with code 0; on
  // Linux an exit with code 1 gives 256.
  return status;
}

// The catalog offers 1.2.3 while 1.0.0 is installed, so the paths checked below show that
// launching follows the installed version and not the offered one.
TEST(ManagedAdapters, InstalledAdapterIsActivatedAndLaunched) {
  orbivel_agent::testing::TempDir temp;
  const auto root = temp / "adapters";
  const auto dir = installed_store(root);
  auto adapters = ManagedAdapters::open(root, catalog_of({codex_value("1.2.3")}));
  ASSERT_TRUE(adapters) << adapters.error().message;
  auto& owner = **adapters;

  EXPECT_EQ(owner.launchable_ids(), std::vector<std::string>{"codex"});
  EXPECT_EQ(owner.presentation("codex")->display_name, "Codex");
  EXPECT_FALSE(owner.presentation("claude-code"));
  // The result has two layers: an error means the launch was refused, while success with an empty
  // entry means there is nothing installed to launch.
  ASSERT_TRUE(owner.launch("claude-code"));
  EXPECT_FALSE(*owner.launch("claude-code"));

  auto entry = owner.launch("codex");
  ASSERT_TRUE(entry && *entry);
  // canonical() resolves symbolic links and throws if the path is absent, so this line also
  // requires the credentials directory to exist by now.
  const auto credentials = fs::canonical(root / "credentials/codex");
  struct stat st {};
  ASSERT_EQ(::stat(credentials.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The whole map is compared, so an additional variable would fail the test as well as a missing
  // one.
  EXPECT_EQ((*entry)->environment,
            (harness::Environment{{"CODEX_BIN", (dir / "runtime/codex").string()},
                                  {"ORBIVEL_ADAPTER_STORAGE", credentials.string()}}));

  const auto config = owner.config(**entry, "codex");
  EXPECT_EQ(config.program, (dir / "bin/adapter").string());
  EXPECT_EQ(config.args, (std::vector<std::string>{"--serve", ""}));
  EXPECT_EQ(config.harness, "codex");
  EXPECT_EQ(config.working_directory, fs::current_path().string());
  EXPECT_TRUE(config.ready);

  // OUT goes into a copy and is meant only for the script, which writes its report there.
  auto env = (*entry)->environment;
  env["OUT"] = (temp / "ran").string();
  ASSERT_EQ(run(config, env), 0);
  // The script's "$*" joins "--serve" and the empty argument with a space, hence the trailing
  // blank after "--serve". Without the empty argument the blank would be gone.
  EXPECT_EQ(read_file(temp / "ran"), credentials.string() + "|" + (dir / "runtime/codex").string() +
                                         "|--serve |" + fs::current_path().string());

  // The launch entry holds the installed version: the store cannot drop it meanwhile.
  auto installed = am::manager::Manager::open(root, am::catalog::agent_host(), Catalog{});
  EXPECT_EQ(installed.error().message, "adapter store is already in use");
}

TEST(ManagedAdapters, SnapshotAndReadiness) {
  orbivel_agent::testing::TempDir temp;
  const auto root = temp / "adapters";
  installed_store(root);
  // The second record is for a platform other than the host, so it must be listed yet unavailable.
  auto other = amt::valid_package_value();
  amt::at(other, {"id"}) = "aider";
  amt::at(other, {"provider"}) = "aider";
  amt::at(other, {"description"}) = "Another agent";
  amt::at(other, {"platform"}) = "macos-arm64";
  auto adapters = ManagedAdapters::open(root, catalog_of({codex_value("1.2.3"), other}));
  ASSERT_TRUE(adapters) << adapters.error().message;
  auto& owner = **adapters;

  auto snapshot = owner.snapshot();
  // The entries come back with aider first although codex was passed first. For codex, "version"
  // is the offered 1.2.3 and "installed_version" the 1.0.0 on disk. "refresh" is null because this
  // owner was opened without a remote catalog.
  EXPECT_EQ(
      support::json::to_text(snapshot),
      R"({"agent_support":{"minimum_version":null,"status":"supported"},"entries":[)"
      R"({"available":false,"description":"Another agent","display_name":"Codex","id":"aider",)"
      R"("installation_state":null,"installed_version":null,"operation":null,)"
      R"("platform":"macos-arm64","provider":"aider","readiness":null,"ready":false,)"
      R"("version":"1.2.3"},)"
      R"({"available":true,"description":"A coding agent","display_name":"Codex",)"
      R"("id":"codex","installation_state":"installed","installed_version":"1.0.0",)"
      R"("operation":null,"platform":"linux-x64","provider":"codex",)"
      R"("readiness":"unchecked","ready":false,"version":"1.2.3"}],)"
      R"("host":"linux-x64","refresh":null})");

  // Readiness starts as "unchecked" and changes through such reports. One for an unknown id must
  // not disturb the codex entry.
  owner.report_readiness("codex", true);
  owner.report_readiness("nobody", true);
  snapshot = owner.snapshot();
  // Index 1 relies on aider being listed first. The reference points into snapshot, which must not
  // be reassigned while it is in use.
  const auto& codex = (*snapshot.find("entries")->if_array())[1];
  EXPECT_EQ(support::json::to_text(*codex.find("readiness")), R"("ready")");
  EXPECT_EQ(support::json::to_text(*codex.find("ready")), "true");

  EXPECT_EQ(owner.refresh_catalog(true).error().message, "remote catalog is not configured");
  // claude-code is in neither the catalog nor the store; aider below is in the catalog but not
  // installed, which is why removing it gives a different error.
  EXPECT_EQ(owner.start_install("claude-code", "r1").error().message,
            "provider is not in the first-party catalog");
  EXPECT_EQ(owner.remove("aider").error().message, "provider is not installed");
}

// The status decides, not the minimum version: "supported" with minimum 9.0.0 still allows coding,
// while "update_required" refuses it and puts the catalog's 0.2.0 into the message.
TEST(ManagedAdapters, CodingAllowedFollowsAgentSupport) {
  orbivel_agent::testing::TempDir temp;
  auto supported = ManagedAdapters::open(
      temp / "a", catalog_of({}, R"({"status":"supported","minimum_version":"9.0.0"})"));
  ASSERT_TRUE(supported) << supported.error().message;
  EXPECT_TRUE((*supported)->coding_allowed());
  auto required = ManagedAdapters::open(
      temp / "b", catalog_of({}, R"({"status":"update_required","minimum_version":"0.2.0"})"));
  ASSERT_TRUE(required) << required.error().message;
  EXPECT_EQ((*required)->coding_allowed().error().message,
            "Update the Agent to version 0.2.0 or later to continue coding.");
  auto snapshot = (*required)->snapshot();
  EXPECT_EQ(support::json::to_text(*snapshot.find("agent_support")),
            R"({"minimum_version":"0.2.0","status":"update_required"})");
}

// Opens against the fake catalog service and waits for the refresh the opening starts.
struct Remote {
  fake_catalog::FakeCatalog& service;
  // Shared with the callback, so the promise stays alive as long as either side needs it. It can
  // be fulfilled once and its future taken once, so each Remote is good for one open().
  std::shared_ptr<std::promise<void>> refreshed = std::make_shared<std::promise<void>>();

  ManagedAdapters::Opened open(const fs::path& root, Catalog builtin) {
    Settings settings;
    // The long interval keeps the background loop from finishing a second refresh during the test,
    // where a second set_value would throw.
    settings.loop_interval = std::chrono::hours(1);
    settings.on_refresh_done = [refreshed = refreshed] { refreshed->set_value(); };
    auto opened = ManagedAdapters::open_remote(root, std::move(builtin),
                                               service.url("/catalog/v2/catalog"), settings);
    // A failed opening is returned at once, since waiting for its refresh could block forever.
    if (opened) refreshed->get_future().wait();
    return opened;
  }
};

// The three blocks share one root and one service and depend on their order: the first leaves the
// cache that the second falls back on and the third damages. Each block's end destroys its owner,
// so the next can open the store.
TEST(ManagedAdapters, RemoteCatalogReplacesTheBuiltInAndIsCached) {
  orbivel_agent::testing::TempDir temp;
  const auto root = temp / "adapters";
  fake_catalog::FakeCatalog service;
  {
    Remote remote{service};
    remote.service.route(
        "/catalog/v2/catalog",
        {fake_catalog::Reply{.headers = {{"ETag", "\"v1\""}, {"Cache-Control", "max-age=600"}},
                             .body = amt::catalog_text({codex_value("2.0.0")})}});
    // The built-in catalog is empty, so the 2.0.0 entry can only have come from the service.
    auto adapters = remote.open(root, catalog_of({}));
    ASSERT_TRUE(adapters) << adapters.error().message;
    const auto snapshot = (*adapters)->snapshot();
    const auto& entries = *snapshot.find("entries")->if_array();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(support::json::to_text(*entries[0].find("version")), R"("2.0.0")");
    EXPECT_EQ(support::json::to_text(*snapshot.find("refresh")->find("error")), "null");
    EXPECT_FALSE(snapshot.find("refresh")->find("checked_at")->is_null());
    // A fresh cache makes the snapshot start no request.
    EXPECT_EQ(remote.service.requests().size(), 1u);
  }
  {
    // A failed refresh keeps the cached catalog in force and reports its error.
    Remote remote{service};
    remote.service.route("/catalog/v2/catalog", {fake_catalog::Reply{.status = 500}});
    auto adapters = remote.open(root, catalog_of({}));
    ASSERT_TRUE(adapters) << adapters.error().message;
    const auto snapshot = (*adapters)->snapshot();
    // With an empty built-in catalog and a 500 reply, the one entry must stem from the cache.
    EXPECT_EQ(snapshot.find("entries")->if_array()->size(), 1u);
    EXPECT_FALSE(snapshot.find("refresh")->find("error")->is_null());
    // The ETag outlives the first owner too, and the reopened one sends it back as the condition.
    EXPECT_EQ(*service.requests().back().header("If-None-Match"), "\"v1\"");
  }
  {
    // A damaged cache falls back to the built-in catalog.
    amt::write_file(root / "catalog-cache.json", "{not json");
    Remote remote{service};
    remote.service.route("/catalog/v2/catalog", {fake_catalog::Reply{.status = 500}});
    // The built-in record is named aider and the cached one was codex, so the id tells which
    // catalog is in force.
    auto aider = codex_value("1.0.0");
    amt::at(aider, {"id"}) = "aider";
    auto adapters = remote.open(root, catalog_of({aider}));
    ASSERT_TRUE(adapters) << adapters.error().message;
    const auto snapshot = (*adapters)->snapshot();
    const auto& entries = *snapshot.find("entries")->if_array();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(support::json::to_text(*entries[0].find("id")), R"("aider")");
  }
}

}  // namespace
}  // namespace orbivel_agent::managed_adapters
