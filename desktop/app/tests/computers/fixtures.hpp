// Shared pieces of the computer tests: an in-memory credential store with a signed-in account,
// a runtime with a blocking pool, and records to plant.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "account/account.hpp"
#include "computers/vault.hpp"
#include "support/async/testing/run.hpp"

namespace orbivel_desktop::computers::testing {

// Builds account and computer records and the Fixture that tests run them in. Fixture gives its
// account state a RecordingStore laid over a memory store, while sign_in and vault use the memory
// store directly. So written and removed list what passed through the recording layer, not what a
// test planted.
inline account::SavedAccount account_named(std::string id) {
  account::SavedAccount a;
  a.account = {std::move(id), "user@example.test"};
  a.refresh_token = "rt";
  a.session_token = "st";
  a.expires_at = 1'900'000'000'000;
  a.configuration = {"client", "https://id.example.test/authorize",
                     "https://id.example.test/token"};
  return a;
}

inline SavedComputer computer(std::string id, std::string address = "127.0.0.1:43100") {
  SavedComputer c;
  c.id = std::move(id);
  c.name = "Studio";
  c.address = std::move(address);
  c.token = "token-1";
  // Sixty-four letters rather than a real certificate, so this record suits tests that compare the
  // text and open no TLS connection.
  c.cert_pem = std::string(64, 'a');
  return c;
}

// Passes every operation to the store beside it, remembering the entries written and removed.
class RecordingStore final : public account::CredentialStore {
 public:
  explicit RecordingStore(std::shared_ptr<account::CredentialStore> inner)
      : inner_(std::move(inner)) {}
  support::Expected<void, account::StoreError> open(const account::EntryName& n) override {
    return inner_->open(n);
  }
  support::Expected<std::optional<std::string>, account::StoreError> read(
      const account::EntryName& n) override {
    return inner_->read(n);
  }
  support::Expected<void, account::StoreError> write(const account::EntryName& n,
                                                     std::string_view secret) override {
    // Noted before the inner call, so a write that fails there is listed too; repeated writes
    // appear once per call, in order.
    written.push_back(n.user);
    return inner_->write(n, secret);
  }
  support::Expected<void, account::StoreError> remove(const account::EntryName& n) override {
    removed.push_back(n.user);
    return inner_->remove(n);
  }
  std::vector<std::string> written;
  std::vector<std::string> removed;

 private:
  std::shared_ptr<account::CredentialStore> inner_;
};

// The stores and the pool are declared before state because its environment is built from them.
struct Fixture {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{1};
  std::shared_ptr<account::MemoryCredentialStore> store =
      std::make_shared<account::MemoryCredentialStore>();
  std::shared_ptr<RecordingStore> recording = std::make_shared<RecordingStore>(store);
  account::AccountState state;

  explicit Fixture(std::string account_id = "acct_0001", account::hosted::Settings hosted = {})
      : state(account::AccountEnvironment{recording, blocking.get_executor(), std::move(hosted)}) {
    sign_in(std::move(account_id));
  }
  // Waits for work still on the pool while state and the stores exist, since members are destroyed
  // only after this body.
  ~Fixture() { blocking.join(); }

  void sign_in(std::string account_id) {
    (void)account::save(*store, account_named(std::move(account_id)));
  }
  // The account id is read anew on each call, so the vault belongs to whoever is signed in at that
  // moment, and somebody must be.
  Vault vault() { return Vault(*store, account::local_account_id(*store).value()); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return support::async::testing::run(io, std::move(task));
  }
};

}  // namespace orbivel_desktop::computers::testing
