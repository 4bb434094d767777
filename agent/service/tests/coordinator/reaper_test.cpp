// The idle reaper over a clock the test moves.
#include <future>

#include "live_session_fixture.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The test's monotonic clock.
struct TestClock {
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }
  void advance(Clock::duration by) { ticks += by.count(); }
  std::atomic<Clock::rep> ticks{Clock::duration(std::chrono::hours(1)).count()};
};

// A runtime last used when the test says, idle by the test's clock.
class ClockedRuntime : public FakeRuntime {
 public:
  ClockedRuntime(std::shared_ptr<const TestClock> clock, Clock::duration idle, bool busy = false)
      : FakeRuntime(busy), clock_(std::move(clock)), last_activity_(clock_->now() - idle) {}
  bool idle_for(Clock::duration limit) const override {
    return !busy && clock_->now() - last_activity_ >= limit;
  }

 private:
  std::shared_ptr<const TestClock> clock_;
  Clock::time_point last_activity_;
};

class ReaperTest : public LiveSessionTest {
 protected:
  // The clock outlives the coordinator, which the base class tears down last.
  ReaperTest() {
    settings.steady_now = [clock = clock] { return clock->now(); };
  }
  void SetUp() override {
    start({{"fake", scripted_adapter(dir.path(), "fake", adapter_methods("p1"))}});
  }

  std::shared_ptr<ClockedRuntime> live(const std::string& id, Clock::duration idle,
                                       bool busy = false) {
    auto runtime = std::make_shared<ClockedRuntime>(clock, idle, busy);
    coordinator->register_runtime(id, SessionEntry{runtime, {"fake", "0000000000000000"}, nullptr});
    return runtime;
  }

  std::size_t reap() { return coordinator->reap_idle_runtimes(1800s, 60s); }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

TEST_F(ReaperTest, ReleasesOnlyIdleRuntimesWhoseLockIsFree) {
  auto fresh = live("fresh", 1799s);
  auto stale = live("stale", 1800s);
  auto waiting = live("waiting", 10'000s, /*busy=*/true);  // an open approval or question
  auto locked = live("locked", 10'000s);
  auto lock = coordinator->session_lock("locked");
  std::promise<void> held;
  std::promise<void> done;
  std::thread command([&] {
    std::lock_guard guard(*lock);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();

  EXPECT_EQ(reap(), 1u);
  EXPECT_TRUE(stale->is_retired());
  EXPECT_FALSE(coordinator->has_session("stale"));
  for (const auto* id : {"fresh", "waiting", "locked"}) EXPECT_TRUE(coordinator->has_session(id));
  EXPECT_FALSE(fresh->is_retired() || waiting->is_retired() || locked->is_retired());

  // The next run finds the command done and the fresh runtime idle long enough.
  done.set_value();
  command.join();
  clock->advance(1s);
  EXPECT_EQ(reap(), 2u);
  EXPECT_FALSE(coordinator->has_session("locked"));
  EXPECT_FALSE(coordinator->has_session("fresh"));
  EXPECT_TRUE(coordinator->has_session("waiting"));
}

TEST_F(ReaperTest, DoesNothingWhileAnAdapterChangeHoldsTheGate) {
  auto stale = live("stale", 10'000s);
  std::promise<void> held;
  std::promise<void> done;
  std::thread change([&] {
    auto write = coordinator->adapter_gate().write();
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(reap(), 0u);
  EXPECT_TRUE(coordinator->has_session("stale"));
  done.set_value();
  change.join();
  EXPECT_EQ(reap(), 1u);
}

// A pooled process is stopped at the first run that finds it without owners for 60 s.
TEST_F(ReaperTest, StopsAPooledProcessOnceItHasHadNoOwnerForAMinute) {
  admit("device-1");
  add_session("s1");
  auto started = reply_of(offer(query("harness.info", R"({"session_id":"s1"})")));
  ASSERT_EQ(started.status, rpc::ReplyStatus::Ok);
  const auto keys = coordinator->pool().provider_keys("fake");
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_TRUE(coordinator->release_session_unlocked("s1"));

  clock->advance(59s);
  reap();
  ASSERT_EQ(coordinator->pool().provider_keys("fake").size(), 1u);
  clock->advance(1s);
  reap();
  EXPECT_TRUE(coordinator->pool().provider_keys("fake").empty());
  EXPECT_NE(adapter_log("fake").find(R"("method":"shutdown")"), std::string::npos);

  // The session is not gone: its next command starts a new runtime on a new process.
  auto again = reply_of(offer(query("harness.info", R"({"session_id":"s1"})")));
  EXPECT_EQ(again.status, rpc::ReplyStatus::Ok);
  EXPECT_TRUE(coordinator->has_session("s1"));
  EXPECT_EQ(coordinator->pool().provider_keys("fake").size(), 1u);
}

class ShortPeriodReaperTest : public ReaperTest {
 protected:
  ShortPeriodReaperTest() { settings.reaper_period = 10ms; }
};

TEST_F(ShortPeriodReaperTest, TheTaskRunsEveryPeriodUntilShutdown) {
  auto stale = live("stale", 10'000s);
  coordinator->start_runtime_cleanup();
  EXPECT_TRUE(eventually([&] { return !coordinator->has_session("stale"); }));
  coordinator->begin_shutdown();
  auto later = live("later", 10'000s);
  std::this_thread::sleep_for(50ms);  // several periods: no run starts any more
  EXPECT_TRUE(coordinator->has_session("later"));
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
