// What the sign-in and sign-out tests share: the control plane and identity provider over real
// TLS, an in-memory credential store, the browser stand-in, and recorders for the log lines,
// the windows told of the change and the window brought to the front.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "account/sign_in.hpp"
#include "account/sign_out.hpp"
#include "browser.hpp"
#include "fixtures.hpp"

namespace orbivel_desktop::account::testing {

inline const EntryName kAccountEntry{"orbivel-account-production", "account"};

struct SignInRig {
  Runtime runtime;
  TlsControlPlane stand_in;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<AccountState> state = std::make_unique<AccountState>(
      AccountEnvironment{store, runtime.blocking.get_executor(), stand_in.settings()});
  Browser browser{stand_in.plane};
  std::vector<std::string> labels{"main", "computer-a", "computer-b"};
  SignInSettings settings = test_settings();

  std::mutex mutex;
  std::vector<std::string> logs;
  std::vector<std::string> events;  // "<label> <event> <payload>"
  std::vector<std::string> shown;

  static SignInSettings test_settings() {
    SignInSettings s;
    s.port = 0;  // any free port: tests run side by side
    s.limit = std::chrono::seconds(60);
    return s;
  }

  void announce(const std::string& origin) {
    std::lock_guard lock(mutex);
    for (const auto& label : labels) {
      if (label != origin)
        events.push_back(label + " " + std::string(kAccountChangedEvent) + " null");
    }
  }

  SignInHost host() {
    SignInHost h;
    h.open_url = browser.opener();
    h.announce_change = [this](const std::string& origin) { announce(origin); };
    h.show_window = [this](const std::string& label) {
      std::lock_guard lock(mutex);
      shown.push_back(label);
    };
    h.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      logs.emplace_back(line);
    };
    h.settings = settings;
    return h;
  }

  // Keeps the host alive for as long as the sign-in that uses it.
  boost::asio::awaitable<support::Expected<support::json::Value, SignInFailure>> signing_in(
      std::string label, std::string mode) {
    const SignInHost h = host();
    co_return co_await account::sign_in(*state, h, std::move(label), std::move(mode));
  }

  support::Expected<support::json::Value, SignInFailure> sign_in(std::string label = "main",
                                                                 std::string mode = "sign-in") {
    return runtime.run(signing_in(std::move(label), std::move(mode)));
  }

  // Runs `task` on the rig's runtime from another thread (the browser's) and waits for it.
  template <typename T>
  T run_from_outside(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(runtime.io, std::move(task), [&done](std::exception_ptr, T value) {
      done.set_value(std::move(value));
    });
    return result.get();
  }
  void run_from_outside(boost::asio::awaitable<void> task) {
    std::promise<void> done;
    auto result = done.get_future();
    boost::asio::co_spawn(runtime.io, std::move(task),
                          [&done](std::exception_ptr) { done.set_value(); });
    result.get();
  }

  std::optional<SavedAccount> stored() const {
    auto secret = store->secret(kAccountEntry);
    if (!secret) return std::nullopt;
    return decode_saved_account(*secret);
  }
  std::vector<orbivel_fakes::Request> seen(std::string_view path) const {
    std::vector<orbivel_fakes::Request> out;
    for (auto& r : stand_in.plane.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

}  // namespace orbivel_desktop::account::testing
