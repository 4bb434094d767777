// An account link over a fresh access table, talking to the fake control plane on loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "access/access.hpp"
#include "account/account.hpp"
#include "account/enrollment.hpp"
#include "fake_control_plane/control_plane.hpp"
#include "support/async/testing/run.hpp"
#include "testing/device_kit.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::account::testing {

using orbivel_agent::testing::DeviceKit;
using orbivel_agent::testing::random_hex;
using orbivel_agent::testing::random_id;
using orbivel_agent::testing::read_file;

// Records every pause and returns at once; after `limit` pauses it stops the io_context, so a
// worker that would run on for ever ends the test's run.
class RecordingPacer final : public Pacer {
 public:
  struct Pause {
    Duration fixed;
    Duration more;
  };

  boost::asio::awaitable<void> pause(Duration fixed, Duration more,
                                     support::async::WatchReceiver<std::uint64_t>&) override {
    pauses.push_back({fixed, more});
    if (pauses.size() >= limit && io) io->stop();
    co_return;
  }

  std::vector<Pause> pauses;
  std::size_t limit = 100;
  boost::asio::io_context* io = nullptr;
};

class AccountTest : public ::testing::Test {
 protected:
  AccountTest() : access(access::Access::open(dir / "agent.access.json").value()) {
    settings.http.connect = std::chrono::milliseconds(1000);
    settings.http.total = std::chrono::milliseconds(1000);
    settings.pacer = pacer;
    settings.blocking = blocking.get_executor();
    pacer->io = &io;
  }

  std::filesystem::path path() const { return dir / "agent.account.json"; }
  std::string computer_id() const { return *access->summary()["computer_id"].if_string(); }

  std::shared_ptr<Account> open() {
    auto opened = Account::open(path(), computer_id(), fingerprint,
                                *data_directory::parse_socket_address("127.0.0.1:43100"),
                                control_plane.base_url(), access, settings);
    EXPECT_TRUE(opened) << opened.error().chain();
    return opened ? *opened : nullptr;
  }

  Worker new_worker() const {
    Worker w;
    w.enrollment_id = random_id();
    w.started_at = now();
    w.device_proof = "qze1." + w.enrollment_id + "." + secret();
    w.credential = "qzw1." + computer_id() + "." + secret();
    w.enrollment_name = "Test computer";
    return w;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return support::async::testing::run(io, std::move(task));
  }

  // An account link whose enrollment the owner just started.
  std::shared_ptr<Account> enrolling() {
    auto account = open();
    Saved saved = account->saved();
    saved.worker = new_worker();
    EXPECT_TRUE(run(account->save(saved)));
    return account;
  }

  // An account link already registered with the control plane.
  std::shared_ptr<Account> linked() {
    auto account = open();
    Saved saved = account->saved();
    saved.worker = new_worker();
    saved.worker->account_id = random_id();
    saved.worker->registration_epoch = random_id();
    control_plane.register_worker(computer_id(), *saved.worker->account_id,
                                  *saved.worker->registration_epoch, hash(saved.worker->credential),
                                  fingerprint);
    EXPECT_TRUE(run(account->save(saved)));
    return account;
  }

  orbivel_agent::testing::TempDir dir;
  orbivel_fakes::FakeControlPlane control_plane;
  std::shared_ptr<access::Access> access;
  std::string fingerprint = random_hex();
  std::shared_ptr<RecordingPacer> pacer = std::make_shared<RecordingPacer>();
  // Declared before the pool, so the pool is joined first: a save still running there when a
  // test stops the context hands its result to a context that still exists.
  boost::asio::io_context io;
  // The agent's blocking pool, as serve's runtime owns it; it outlives every account opened.
  boost::asio::thread_pool blocking{1};
  AccountSettings settings;
};

}  // namespace orbivel_agent::account::testing
