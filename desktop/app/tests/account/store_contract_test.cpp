// One contract for every credential store: the in-memory fake, the file store of the
// cross-process tests, and the Secret Service (run for real by with-keyring.sh, skipped
// elsewhere). Then a renewal killed half way in a real child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "account/account.hpp"
#include "file_store.hpp"
#include "fixtures.hpp"
#include "support/crypto/random.hpp"

extern char** environ;

namespace orbivel_desktop::account {
namespace {

namespace fs = std::filesystem;

bool secret_service_available() {
  return std::getenv("ORBIVEL_TEST_SECRET_SERVICE") != nullptr;
}

std::string unique(std::string_view prefix) {
  return std::string(prefix) + support::crypto::random_uuid()->to_string();
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / unique("orbivel-account-test-");
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "Memory") {
      store = std::make_shared<MemoryCredentialStore>();
    } else if (GetParam() == "File") {
      store = std::make_shared<testing::FileCredentialStore>(dir.path);
    } else {
      if (!secret_service_available())
        GTEST_SKIP() << "no private Secret Service (with-keyring.sh)";
      store = make_secret_service_store();
    }
    ASSERT_TRUE(store->open(a));
  }
  void TearDown() override {
    if (!store) return;
    for (const EntryName& name : {a, same_service, same_user}) (void)store->remove(name);
  }

  TempDir dir;
  std::shared_ptr<CredentialStore> store;
  // Names of their own, so that runs against one keyring cannot meet.
  const std::string service = unique("orbivel-test-");
  const EntryName a{service, "account"};
  const EntryName same_service{service, "other"};
  const EntryName same_user{service + "-2", "account"};
};

TEST_P(StoreContract, MissingEntriesAreToldApart) {
  auto missing = store->read(a);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(store->remove(a));  // removing nothing succeeds
}

TEST_P(StoreContract, SecretsAreKeptByteForByteUnderBothNames) {
  const std::string text = R"({"k":"v \u00e9 \"q\""})" + std::string(4096, 'z');
  const std::string bytes("\xff\x00\xfe", 3);
  ASSERT_TRUE(store->write(a, text));
  ASSERT_TRUE(store->write(same_service, bytes));
  ASSERT_TRUE(store->write(same_user, "third"));
  EXPECT_EQ(**store->read(a), text);
  EXPECT_EQ(**store->read(same_service), bytes);
  EXPECT_EQ(**store->read(same_user), "third");

  ASSERT_TRUE(store->write(a, "replaced"));
  EXPECT_EQ(**store->read(a), "replaced");
  ASSERT_TRUE(store->remove(a));
  EXPECT_FALSE(*store->read(a));
  EXPECT_EQ(**store->read(same_service), bytes);
}

TEST_P(StoreContract, TheAccountEntryRoundTrips) {
  // The real entry name: restore what was there (a developer's keyring is never used here).
  ASSERT_TRUE(clear(*store));
  SavedAccount saved = testing::sample_account();
  ASSERT_TRUE(save(*store, saved));
  EXPECT_EQ(**store->read({"orbivel-account-production", "account"}), *encode_saved_account(saved));
  EXPECT_EQ(**load(*store), saved);
  EXPECT_EQ(*local_account_id(*store), "acct_0001");
  ASSERT_TRUE(clear(*store));
  EXPECT_FALSE(*load(*store));
}

std::string param_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract,
                         ::testing::Values("Memory", "File", "SecretService"), param_name);

// A renewal killed with SIGKILL between "refresh started" and "tokens received": the entry holds
// the whole record with refresh_pending set, and the next start asks for a new sign-in instead
// of spending the possibly used refresh token again.
class KilledRenewal : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledRenewal, NextStartHonoursThePendingRefresh) {
  TempDir dir;
  std::shared_ptr<CredentialStore> store;
  std::string spec;
  if (GetParam() == "File") {
    store = std::make_shared<testing::FileCredentialStore>(dir.path);
    spec = "file:" + dir.path.string();
  } else {
    if (!secret_service_available()) GTEST_SKIP() << "no private Secret Service (with-keyring.sh)";
    store = make_secret_service_store();
    spec = "secret";
  }
  testing::TlsControlPlane stand_in;
  SavedAccount before = stand_in.signed_in();
  before.expires_at = 1;  // lapsed: the child renews first
  ASSERT_TRUE(save(*store, before));
  // The identity provider holds its reply back until long after the child is gone.
  stand_in.plane.script("/idp/token",
                        orbivel_fakes::Reply{200, "{}", false, {}, std::chrono::seconds(120)});
  const fs::path anchors = dir.path / "anchors.pem";
  std::ofstream(anchors) << stand_in.authority.authority_pem;

  std::vector<std::string> args = {RENEW_CHILD, stand_in.plane.base_url(), anchors.string(),
                                   "acct_0001", spec};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, RENEW_CHILD, nullptr, nullptr, argv.data(), environ), 0);
  const bool refreshing = stand_in.plane.wait_for("/idp/token", 1, std::chrono::seconds(60));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(refreshing) << "the child never asked for new tokens";
  ASSERT_TRUE(WIFSIGNALED(status));

  auto left = load(*store);
  ASSERT_TRUE(left) << left.error().chain();  // a whole record, never a torn one
  ASSERT_TRUE(*left);
  EXPECT_TRUE((*left)->refresh_pending);
  EXPECT_EQ((*left)->refresh_token, before.refresh_token);

  testing::Runtime runtime;
  AccountState next({store, runtime.blocking.get_executor(), stand_in.settings()});
  auto outcome = runtime.run(next.hosted_request("acct_0001", hosted::Method::get, "/api/v1/me"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, hosted::ErrorKind::SignInRequired);
  EXPECT_EQ(stand_in.plane.count("/idp/token"), 1u);  // not spent again
  SavedAccount given_up = **load(*store);
  EXPECT_EQ(given_up.refresh_token, "");
  EXPECT_EQ(given_up.session_token, "");
  EXPECT_FALSE(given_up.refresh_pending);
  EXPECT_EQ(given_up.account, before.account);
  ASSERT_TRUE(clear(*store));
}

INSTANTIATE_TEST_SUITE_P(Stores, KilledRenewal, ::testing::Values("File", "SecretService"),
                         param_name);

}  // namespace
}  // namespace orbivel_desktop::account
