// A session subscription's catch-up and the live events around it: each event reaches the
// connection once, in the catch-up or live, whenever it is published.
#include <functional>

#include "hub_fixture.hpp"

namespace agent_protocol_core::multi::hub::testing {
namespace {

// The in-memory store with a hook just before a catch-up looks for the newest seq and one just
// after it has read its events or its history page: a test publishes there, in the middle of
// the read, on the thread that runs it.
class InterleavedStore : public MemoryEventStore {
 public:
  using MemoryEventStore::MemoryEventStore;

  std::function<void()> before_read;
  std::function<void()> after_read;

  StoreResult<std::uint64_t> latest_cursor(std::string_view session_id) override {
    run(before_read);
    return MemoryEventStore::latest_cursor(session_id);
  }
  StoreResult<std::vector<Event>> events_window(std::string_view session_id,
                                                std::uint64_t after_seq,
                                                std::uint64_t limit) override {
    auto read = MemoryEventStore::events_window(session_id, after_seq, limit);
    run(after_read);
    return read;
  }
  StoreResult<history::HistoryPage> history_page(const history::HistoryRequest& request) override {
    auto read = MemoryEventStore::history_page(request);
    run(after_read);
    return read;
  }

 private:
  static void run(std::function<void()>& hook) {
    if (auto once = std::exchange(hook, nullptr)) once();
  }
};

class CatchUp : public HubFixture {
 protected:
  CatchUp() {
    store = interleaved;
    make_hub(protocol::capabilities::default_agent());
    add_session("s");
    admit("dev-a");
    for (int i = 0; i < 3; ++i) stored();
    EXPECT_EQ(bodies<rpc::Subscribed>(send("dev-a", session_subscribe("sub", "s", 1))).size(), 1u);
  }

  // Appends one event; `publish` also hands it to the hub as the coordinator does.
  std::uint64_t stored(bool publish = false) {
    auto event = store->append("s", "app.event", "{}", std::nullopt);
    EXPECT_TRUE(event.has_value());
    if (!event) return 0;
    if (publish) hub->publish_event("s", *event);
    return event->seq;
  }

  // The seqs of the queued events, drained now.
  std::vector<std::uint64_t> live() {
    std::vector<std::uint64_t> seqs;
    for (const auto& event : bodies<rpc::Event>(drain("dev-a"))) seqs.push_back(event.seq);
    return seqs;
  }

  // The seqs a resubscription's catch-up carries (its history page counts as every seq up to
  // the page's).
  std::vector<std::uint64_t> resubscribe(std::optional<std::uint64_t> cursor) {
    auto replies = bodies<rpc::Subscribed>(send("dev-a", session_subscribe("sub", "s", cursor)));
    std::vector<std::uint64_t> seqs;
    if (replies.size() != 1u) {
      ADD_FAILURE() << "no Subscribed reply";
      return seqs;
    }
    const auto& resume = std::get<rpc::SessionResume>(*replies[0].content);
    if (const auto* delta = std::get_if<rpc::Delta>(&*resume.body)) {
      for (const auto& event : delta->events) seqs.push_back(event.seq);
    } else {
      const auto& snapshot = std::get<rpc::HistorySnapshot>(*resume.body);
      auto page = history::read_history_page(snapshot.page);
      EXPECT_TRUE(page.has_value());
      for (std::uint64_t seq = 1; page && seq <= page->snapshot_seq; ++seq) seqs.push_back(seq);
    }
    return seqs;
  }

  std::shared_ptr<InterleavedStore> interleaved = std::make_shared<InterleavedStore>(clock.clock());
};

// One event is stored and published after the subscription is stored but before the catch-up
// reads (the catch-up carries it); a second is stored and published once the read is done (it
// must come live). The transport drains the queue in the middle too, as another thread may.
TEST_F(CatchUp, AnEventPublishedDuringTheReadArrivesOnce) {
  // The device holds seqs 1 to 3: it resumes from 3, then asks for the history page.
  for (const auto cursor : {std::optional<std::uint64_t>(3), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(cursor ? "delta" : "history page");
    std::vector<std::uint64_t> during;
    std::uint64_t last = 0;
    interleaved->before_read = [&] {
      last = stored(/*publish=*/true);
      during = live();
    };
    interleaved->after_read = [&] {
      last = stored(/*publish=*/true);
      auto more = live();
      during.insert(during.end(), more.begin(), more.end());
    };
    auto received = resubscribe(cursor);
    EXPECT_TRUE(during.empty()) << "an event went out while the catch-up was read";
    auto after = live();
    received.insert(received.end(), after.begin(), after.end());
    std::vector<std::uint64_t> expected;
    for (std::uint64_t seq = cursor.value_or(0) + 1; seq <= last; ++seq) expected.push_back(seq);
    EXPECT_EQ(received, expected);
  }
}

// Events the catch-up carried that were queued before it (under the subscription it replaces)
// or published after it (stored before its read) do not go out; later ones do.
TEST_F(CatchUp, EventsTheCatchUpCarriedAreNotSentLive) {
  const std::uint64_t queued = stored(/*publish=*/true);
  const std::uint64_t late = stored();
  EXPECT_EQ(resubscribe(3), (std::vector<std::uint64_t>{queued, late}));
  hub->publish_event("s", store->events_after("s", late - 1).value().front());
  const std::uint64_t next = stored(/*publish=*/true);
  EXPECT_EQ(live(), (std::vector<std::uint64_t>{next}));
}

// A device whose socket dropped comes back on a newer one and subscribes again from the newest
// event it holds. Whether the transport saw the older socket end first (release, then a new
// Hello) or the newer socket took the key over while the older one still looked alive, the
// events it missed arrive once, in the catch-up, and nothing of the session comes before it.
TEST_F(CatchUp, ADeviceBackOnANewerSocketGetsWhatItMissedOnce) {
  for (const bool released_first : {true, false}) {
    SCOPED_TRACE(released_first ? "older socket released first" : "newer socket took over");
    ASSERT_EQ(bodies<rpc::Subscribed>(send("dev-a", session_subscribe("sub", "s"))).size(), 1u);
    live();
    const std::uint64_t held = stored(/*publish=*/true);
    EXPECT_EQ(live(), (std::vector<std::uint64_t>{held}));
    const std::uint64_t lost = stored(/*publish=*/true);  // queued, never written
    if (released_first) {
      hub->release_connection("dev-a");
      admit("dev-a");
    } else {
      admit("dev-a");
      hub->replace_connection("dev-a");
    }
    const std::uint64_t meanwhile = stored(/*publish=*/true);
    EXPECT_TRUE(live().empty()) << "the newer socket got events it did not subscribe to";
    EXPECT_EQ(resubscribe(held), (std::vector<std::uint64_t>{lost, meanwhile}));
    const std::uint64_t next = stored(/*publish=*/true);
    EXPECT_EQ(live(), (std::vector<std::uint64_t>{next}));
  }
}

// A catch-up that fails still lets the events published meanwhile through.
TEST_F(CatchUp, AFailedCatchUpHoldsNothingBack) {
  std::uint64_t during = 0;
  interleaved->before_read = [&] {
    during = stored(/*publish=*/true);
    store->fail("events_window", "disk gone");
  };
  EXPECT_TRUE(send("dev-a", session_subscribe("sub", "s", 3)).empty());
  store->heal();
  EXPECT_EQ(live(), (std::vector<std::uint64_t>{during}));
}

// After Unsubscribed nothing of the session follows, not even from a publication that was under
// way, so a device can subscribe again from the cursor it holds then; a connection that still
// follows the session by another subscription keeps its events.
TEST_F(CatchUp, AnUnsubscribeDropsTheSessionsQueuedEvents) {
  const std::uint64_t first = stored(/*publish=*/true);
  ASSERT_EQ(bodies<rpc::Subscribed>(send("dev-a", session_subscribe("other", "s", first))).size(),
            1u);
  const std::uint64_t second = stored(/*publish=*/true);
  send("dev-a", rpc::Unsubscribe{"sub"});
  EXPECT_EQ(live(), (std::vector<std::uint64_t>{second}));
  stored(/*publish=*/true);
  send("dev-a", rpc::Unsubscribe{"other"});
  const std::uint64_t under_way = stored();
  hub->enqueue("dev-a", "s", env(store->events_after("s", under_way - 1).value().front()));
  EXPECT_TRUE(live().empty());

  EXPECT_EQ(resubscribe(under_way - 1), (std::vector<std::uint64_t>{under_way}));
  const std::uint64_t next = stored(/*publish=*/true);
  EXPECT_EQ(live(), (std::vector<std::uint64_t>{next}));
}

}  // namespace
}  // namespace agent_protocol_core::multi::hub::testing
