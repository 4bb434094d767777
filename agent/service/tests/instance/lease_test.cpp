/*
 * Exercises the lease on a data directory from both sides: taking, publishing and releasing it,
 * and a second start that either fails or attaches to the holder. The holder keeps its Lease in a
 * local variable while a further acquire on the same paths meets the held lock, so one process can
 * play both parts. What the holder publishes is what the second acquire reads; with reuse it
 * checks that record and then probes the address in it, where a FakeAgent answers in two of the
 * tests. Ending the holder's scope is what releases the lease.
 */
#include "instance/lease.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fake_agent.hpp"
#include "identity/certificate.hpp"
#include "net/tls.hpp"
#include "support/async/testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::instance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAgent;
using Clock = std::chrono::steady_clock;

class LeaseTest : public ::testing::Test {
 protected:
  LeaseTest() {
    paths_.data_dir = dir_.path();
    paths_.database = dir_ / "agent.sqlite";
  }

  // The loop is gone when this returns, so a returned Lease holds its lock with no loop running.
  // With reuse the result may be the holder's Record instead of a Lease.
  support::Expected<Acquired, LeaseError> acquire(bool reuse, LeaseSettings settings = {}) {
    asio::io_context io;
    return support::async::testing::run(io, acquire_with_timeout(paths_, reuse, settings));
  }

  // The reference points into the argument, which must stay alive for as long as the lease is to
  // be held; the non-const reference parameter keeps temporaries out.
  static Lease& lease_of(support::Expected<Acquired, LeaseError>& acquired) {
    EXPECT_TRUE(acquired) << acquired.error().error.chain();
    EXPECT_TRUE(std::holds_alternative<Lease>(*acquired));
    return std::get<Lease>(*acquired);
  }

  // What a serving agent publishes, reachable at `addr` under `pair`'s certificate.
  Record serving_record(const identity::CertificatePair& pair, std::string addr) const {
    // The storage paths must equal the fixture's and the configuration and environment those of
    // this build, or the record is refused before any probe. The fingerprint is computed from the
    // same certificate that a FakeAgent presents.
    Record record;
    record.event = "ready";
    record.configuration = "production";
    record.environment = "production";
    record.data_dir = paths_.data_dir.string();
    record.database_path = paths_.database.string();
    record.local_addr = addr;
    record.listen_addr = "0.0.0.0:43100";
    record.persistent_identity = true;
    record.pairing = {"192.0.2.1:43100", pair.cert_pem, *net::tls::fingerprint(pair.cert_pem),
                      "qzl1.token"};
    return record;
  }

  // Generated once per process, so that a record and the FakeAgent it leads to carry the same
  // certificate.
  static const identity::CertificatePair& agent_identity() {
    static const auto pair = *identity::generate_self_signed({"localhost", "127.0.0.1"});
    return pair;
  }

  std::filesystem::path record_path() const { return dir_ / std::string(kRecordFile); }

  // Leases are locals of the test bodies, so they are released before the fixture destroys this
  // directory.
  testing::TempDir dir_;
  data_directory::Paths paths_;
};

TEST_F(LeaseTest, TakesAFreeLeaseAndDeletesAStaleRecord) {
  std::ofstream(record_path()) << "{\"left\":\"by a dead agent\"}";
  auto acquired = acquire(false);
  lease_of(acquired);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / std::string(kLockFile)).c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(LeaseTest, AHeldLeaseWithoutReuseFailsAtOnce) {
  auto holder = acquire(false);
  lease_of(holder);
  auto start = Clock::now();
  auto second = acquire(false);
  EXPECT_LT(Clock::now() - start, 100ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error.message, kAlreadyOwned);
  // Without reuse there is no search for the holder to report on.
  EXPECT_FALSE(second.error().discovery);
}

TEST_F(LeaseTest, AHolderThatNeverPublishesIsUnavailableAtTheLimit) {
  auto holder = acquire(false);
  lease_of(holder);
  LeaseSettings settings;
  settings.limit = 300ms;
  auto start = Clock::now();
  auto second = acquire(true, settings);
  EXPECT_GE(Clock::now() - start, 300ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error.message, kUnavailable);
  EXPECT_EQ(second.error().error.code, kUnavailableCode);
  ASSERT_TRUE(second.error().discovery);
  EXPECT_EQ(second.error().discovery->stage, "record");
  EXPECT_EQ(second.error().discovery->reason, "not_published");
  // Attempts count probes, not looks for the record: with no record there was no address to try.
  EXPECT_EQ(second.error().discovery->attempts, 0u);
}

TEST_F(LeaseTest, ARecordOfAnotherBuildVersionOrStorageFailsAtOnce) {
  auto holder = acquire(false);
  Lease& lease = lease_of(holder);
  struct Case {
    void (*change)(Record&);
    std::string message;
  };
  const Case cases[] = {
      {[](Record& r) { r.configuration = "development"; },
       "The running Agent and requested build configurations do not match"},
      {[](Record& r) { r.environment = "staging"; },
       "The running Agent and requested build configurations do not match"},
      {[](Record& r) { r.version = 1; }, "Unsupported local Agent record"},
      {[](Record& r) { r.event = "attached"; }, "Unsupported local Agent record"},
      {[](Record& r) { r.data_dir = "/elsewhere"; }, "Local Agent storage identity does not match"},
      {[](Record& r) { r.database_path += "-other"; },
       "Local Agent storage identity does not match"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps the changes from adding up. Nothing needs to answer at
    // the address, since these mismatches end the acquire before a probe.
    Record record = serving_record(agent_identity(), "127.0.0.1:1");
    c.change(record);
    ASSERT_TRUE(lease.publish(record));
    auto start = Clock::now();
    auto second = acquire(true);
    EXPECT_LT(Clock::now() - start, 100ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().error.message, c.message);
  }
  // Paths are compared component by component.
  Record record = serving_record(agent_identity(), "127.0.0.1:1");
  // A data_dir of /d/x becomes /d/x//./ here: a different string for the same directory, which
  // must not count as another storage.
  record.data_dir += "//./";
  ASSERT_TRUE(lease.publish(record));
  LeaseSettings settings;
  settings.limit = 150ms;
  auto probed = acquire(true, settings);
  ASSERT_FALSE(probed);
  ASSERT_TRUE(probed.error().discovery);  // it went on to probe
}

TEST_F(LeaseTest, AttachesToAHolderThatPublishesLater) {
  FakeAgent agent(agent_identity().cert_pem, agent_identity().key_pem, FakeAgent::Answer::welcome);
  auto holder = acquire(false);
  Lease& lease = lease_of(holder);
  Record record = serving_record(agent_identity(), agent.addr());

  // The publisher and the waiting acquire share this loop, so the record can appear while the
  // acquire is pausing; the fixture's acquire would block until it had ended.
  asio::io_context io;
  Clock::time_point published;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The default limit has to outlast this delay, or the acquire would give up before there
        // is a record.
        asio::steady_timer later(io, 3s);
        co_await later.async_wait(asio::use_awaitable);
        EXPECT_TRUE(lease.publish(record));
        published = Clock::now();
      },
      asio::detached);
  auto attached = support::async::testing::run(io, acquire_with_timeout(paths_, true));
  auto after_publication = Clock::now() - published;

  ASSERT_TRUE(attached) << attached.error().error.chain();
  ASSERT_TRUE(std::holds_alternative<Record>(*attached));
  EXPECT_EQ(std::get<Record>(*attached).event, "ready");
  EXPECT_EQ(std::get<Record>(*attached).pairing.fingerprint, record.pairing.fingerprint);
  // Nothing was probed before the publication, and the first probe after it was enough.
  EXPECT_EQ(agent.connections(), 1);
  EXPECT_LT(after_publication, LeaseSettings{}.pause + 500ms);  // one pause, one quick probe
}

TEST_F(LeaseTest, AStalledHolderIsReportedAtTheWebsocketStage) {
  FakeAgent agent(agent_identity().cert_pem, agent_identity().key_pem,
                  FakeAgent::Answer::stall_websocket);
  auto holder = acquire(false);
  ASSERT_TRUE(lease_of(holder).publish(serving_record(agent_identity(), agent.addr())));
  // Each probe's limit leaves a loaded machine time for the TLS handshake that comes first.
  LeaseSettings settings;
  // A stalled probe uses up its whole 1s, so 2.5s has room for one probe, a pause and a second,
  // with a third possibly cut short.
  settings.limit = 2500ms;
  settings.probe_limit = 1s;
  auto second = acquire(true, settings);
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().discovery);
  EXPECT_EQ(second.error().discovery->stage, "websocket");
  EXPECT_EQ(second.error().discovery->reason, "timeout");
  EXPECT_GE(second.error().discovery->attempts, 2u);
  // Each probe connected, but the last one may have been cut off before it did.
  EXPECT_NEAR(static_cast<int>(second.error().discovery->attempts), agent.connections(), 1);
}

TEST_F(LeaseTest, ReleaseDeletesTheRecordAndFreesTheLock) {
  {
    auto holder = acquire(false);
    Lease& lease = lease_of(holder);
    ASSERT_TRUE(lease.publish(serving_record(agent_identity(), "127.0.0.1:1")));
    EXPECT_TRUE(std::filesystem::exists(record_path()));
    std::filesystem::remove(record_path());  // a record already gone is no failure either
    // Gives the end of the scope a record to delete; otherwise the check after it would pass
    // merely because the file was removed by hand.
    ASSERT_TRUE(lease.publish(serving_record(agent_identity(), "127.0.0.1:1")));
  }
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  // Without reuse this succeeds only if the lock is free.
  auto next = acquire(false);
  lease_of(next);
}

TEST_F(LeaseTest, AKilledHolderLeavesARecordThatTheNextStartRemoves) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    asio::io_context io;
    auto acquired = support::async::testing::run(io, acquire_with_timeout(paths_, false));
    // A failed child leaves through _exit, so it never returns into the test runner it was forked
    // from. On success SIGKILL ends it with no destructor run, so its Lease cannot delete the
    // record.
    if (!acquired ||
        !std::get<Lease>(*acquired).publish(serving_record(agent_identity(), "127.0.0.1:1"))) {
      ::_exit(1);
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  // Waiting first makes sure the holder is dead before the lease is taken again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit status of 1 would mean the child failed before it had published, and the rest would
  // prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(std::filesystem::exists(record_path()));

  auto next = acquire(false);
  lease_of(next);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

}  // namespace
}  // namespace orbivel_agent::instance
