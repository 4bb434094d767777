// Sign-out: account work stopped first, pairing invitations deleted before the entry goes, the
// entry removed, then the sockets closed and the other windows told; a store that refuses the
// removal leaves the entry, the sockets and the windows alone.
#include <gtest/gtest.h>

#include "sign_in_rig.hpp"

namespace orbivel_desktop::account {
namespace {

using testing::Connection;
using testing::SignInRig;
using testing::Visit;

// A credential store that notes each removal in the sign-out's order of events.
class RecordingStore final : public CredentialStore {
 public:
  RecordingStore(std::shared_ptr<MemoryCredentialStore> inner,
                 std::function<void(std::string)> note)
      : inner_(std::move(inner)), note_(std::move(note)) {}
  support::Expected<void, StoreError> open(const EntryName& name) override {
    return inner_->open(name);
  }
  support::Expected<std::optional<std::string>, StoreError> read(const EntryName& name) override {
    return inner_->read(name);
  }
  support::Expected<void, StoreError> write(const EntryName& name,
                                            std::string_view secret) override {
    return inner_->write(name, secret);
  }
  // The inner store acts first and its result picks the text, so a refused removal is noted too,
  // at its place in the order. The other calls pass through without a note.
  support::Expected<void, StoreError> remove(const EntryName& name) override {
    auto removed = inner_->remove(name);
    note_(removed ? "entry removed" : "removal refused");
    return removed;
  }

 private:
  std::shared_ptr<MemoryCredentialStore> inner_;
  std::function<void(std::string)> note_;
};

// The rig's account state is rebuilt over a recording wrapper that shares the rig's own store.
// What a test does directly on `store`, such as saving the sample account or setting faults,
// therefore adds nothing to `order`.
struct SignOut : ::testing::Test, SignInRig {
  SignOut() {
    state = std::make_unique<AccountState>(AccountEnvironment{
        std::make_shared<RecordingStore>(store, [this](std::string e) { note(std::move(e)); }),
        runtime.blocking.get_executor(), stand_in.settings()});
  }

  // Locked because the state is handed the blocking executor, so a store's note may come from
  // another thread than the host hooks' notes.
  void note(std::string event) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(event));
  }

  SignOutHost sign_out_host() {
    SignOutHost h;
    h.announce_change = [this](const std::string& origin) {
      note("announced");
      announce(origin);
    };
    // This hook and the one for the sockets finish without suspending; they exist to put their
    // mark in `order`.
    h.cancel_pairing = [this]() -> boost::asio::awaitable<void> {
      note("invitation deleted");
      co_return;
    };
    h.close_sockets = [this]() -> boost::asio::awaitable<void> {
      note("sockets closed");
      co_return;
    };
    return h;
  }

  // The label is taken by value and the host is a local, so both live in the coroutine's frame
  // until the sign-out ends. The host's coroutine lambdas reach `this` through their closure,
  // which must outlive them.
  boost::asio::awaitable<support::Result<void>> signing_out(std::string label) {
    const SignOutHost h = sign_out_host();
    co_return co_await account::sign_out(*state, h, std::move(label));
  }

  support::Result<void> sign_out(std::string label = "computer-a") {
    return runtime.run(signing_out(std::move(label)));
  }

  std::vector<std::string> order;
};

TEST_F(SignOut, StopsWorkThenRemovesClosesAndTells) {
  ASSERT_TRUE(save(*store, testing::sample_account()));
  const std::uint64_t generation = state->generation.load();
  ASSERT_TRUE(sign_out());
  EXPECT_FALSE(stored());
  // One sign-out moves the generation by exactly one.
  EXPECT_EQ(state->generation.load(), generation + 1);
  EXPECT_EQ(order, (std::vector<std::string>{"invitation deleted", "entry removed",
                                             "sockets closed", "announced"}));
  // The window that signs out is not told: with "computer-a" as origin the event goes to main and
  // computer-b, and with "main" below it goes to the two computers.
  EXPECT_EQ(events, (std::vector<std::string>{"main desktop-account-changed null",
                                              "computer-b desktop-account-changed null"}));
  // Taking the lock succeeds only if the finished sign-out has let go of it.
  EXPECT_TRUE(state->account_lock.try_lock());

  // Nobody signed in: removing nothing succeeds and still closes and tells.
  order.clear();
  events.clear();
  ASSERT_TRUE(sign_out("main"));
  EXPECT_EQ(order, (std::vector<std::string>{"invitation deleted", "entry removed",
                                             "sockets closed", "announced"}));
  EXPECT_EQ(events, (std::vector<std::string>{"computer-a desktop-account-changed null",
                                              "computer-b desktop-account-changed null"}));
}

TEST_F(SignOut, ALockedStoreKeepsTheEntryTheSocketsAndTheWindows) {
  ASSERT_TRUE(save(*store, testing::sample_account()));
  store->set_faults({.remove = true});
  const std::uint64_t generation = state->generation.load();
  auto result = sign_out();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Could not remove your account from the system credential store.");
  EXPECT_EQ(*stored(), testing::sample_account());
  // The work stopped before the removal stays stopped.
  EXPECT_EQ(state->generation.load(), generation + 1);
  // The list ends at the refusal: neither "sockets closed" nor "announced" follows.
  EXPECT_EQ(order, (std::vector<std::string>{"invitation deleted", "removal refused"}));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(state->account_lock.try_lock());

  // This time opening the store fails, which is reported with a message of its own.
  store->set_faults({.open = true});
  result = sign_out();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Could not open the system credential store.");
  EXPECT_TRUE(events.empty());
}

// A sign-in waiting in the browser is abandoned, not waited for, and saves nothing.
TEST_F(SignOut, AbandonsASignInWaitingForTheBrowser) {
  // Empty until the browser hook runs, so the later check tells a sign-out that never ran from one
  // that failed.
  std::optional<support::Result<void>> signed_out;
  // The sign-out runs from inside the browser's visit, while the sign-in is still under way.
  browser.before_script([&](const Visit&) { signed_out = run_from_outside(signing_out("main")); });
  // No connections means no redirect reaches the sign-in, so it cannot complete by itself.
  browser.set_script([](const Visit&) { return std::vector<Connection>{}; });
  auto account = sign_in("main");
  ASSERT_FALSE(account);
  EXPECT_EQ(failure_text(account.error()), "cancelled");
  browser.visits();
  ASSERT_TRUE(signed_out);
  // The optional was checked above; this tests the result inside it.
  EXPECT_TRUE(*signed_out);
  EXPECT_EQ(store->writes(), 0u);
  EXPECT_FALSE(stored());
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(state->generation.load(), 2u);  // the sign-in's and the sign-out's
}

}  // namespace
}  // namespace orbivel_desktop::account
