// An adapter installed from the catalog service is what the coordinator launches: the fake
// adapter, packed as an adapter package, runs a device's turn, and holds its version meanwhile;
// a device's package commands change what is installed.
#include <condition_variable>
#include <fstream>
#include <future>

#include "coordinator_fixture.hpp"
#include "fake_catalog/adapter_package.hpp"
#include "fake_catalog/fake_catalog.hpp"
#include "managed_adapters/managed_adapters.hpp"
#include "store/session_rows.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::coordinator::testing {
namespace {

using namespace std::chrono_literals;
namespace hub = agent_protocol_core::multi::hub;
namespace ma = managed_adapters;

// Builds a JSON object from name and value pairs. If a name occurs twice, the later value replaces
// the earlier one.
json::Value obj(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return json::Value(std::move(o));
}

// Turns the hub's wake calls into a counter that a test can wait on. The count changes only under
// the mutex, so a waiter that noted an earlier value can tell a new wake from a spurious return of
// the condition variable. Which device or session was meant is ignored; the waiter looks at the
// outbound queue itself.
class SignalWaker : public hub::Waker {
 public:
  void wake(std::string_view, std::string_view) override {
    std::lock_guard lock(mutex);
    ++wakes;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  int wakes = 0;
};

// A script under which the fake adapter enforces the permission modes, opens a session and
// answers a turn with one message.
std::string write_script(const std::filesystem::path& path) {
  // The item sent during a turn. Its id "m1" is what the first test looks for in the events, and
  // "p1" has to match the session id that create_session returns below. Strings beginning with
  // "$params." go into the script as they are; nothing in this function replaces them.
  const auto message =
      obj({{"do", "send"},
           {"value",
            obj({{"jsonrpc", "2.0"},
                 {"method", "item"},
                 {"params",
                  obj({{"providerSessionId", "p1"},
                       {"turnId", "$params.turnId"},
                       {"item",
                        obj({{"id", "m1"}, {"kind", "message"}, {"status", "completed"}})}})}})}});
  // Both modes are declared as supported with the same boundary, so only the name varies.
  auto mode = [](const char* name) {
    return obj({{"mode", name}, {"supported", true}, {"applicationBoundary", "workspace"}});
  };
  json::Object methods;
  methods["initialize"] =
      obj({{"result", obj({{"protocol", obj({{"min", 2}, {"max", 2}})},
                           {"grammar", 1},
                           {"adapter", obj({{"id", "fake"},
                                            {"displayName", "Fake adapter"},
                                            {"version", "1.0.0"},
                                            {"harnessKind", "fake"}})},
                           {"capabilities", json::Array{"permission.policy.v1"}}})}});
  methods["permission_modes"] =
      obj({{"result", obj({{"modes", json::Array{mode("ask"), mode("full_access")}}})}});
  methods["apply_permission_policy"] = obj({{"result", obj({{"mode", "$params.mode"},
                                                            {"providerId", "fake"},
                                                            {"providerVersion", "1.0.0"},
                                                            {"executionScope", "workspace"},
                                                            {"approvalBehavior", "ask"}})}});
  methods["create_session"] =
      obj({{"result", obj({{"providerSessionId", "p1"},
                           {"state", obj({{"schemaVersion", 1}, {"bytes", "s"}})},
                           {"models", json::Array{}}})}});
  methods["list_models"] = obj({{"result", obj({{"models", json::Array{}}})}});
  // The message is listed under "before", next to the result that ends the turn with "end_turn".
  methods["start_turn"] =
      obj({{"result", obj({{"stopReason", "end_turn"}})}, {"before", json::Array{message}}});
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before its path is handed out.
  std::ofstream(path) << json::to_text(obj({{"methods", json::Value(std::move(methods))}}));
  return path.string();
}

// Adds to the coordinator fixture a way to wait for a turn to end. A test has to install the waker
// on the hub before it uses that wait, since the loop sleeps until the wake count changes.
class InstalledAdapterTest : public CoordinatorTest {
 protected:
  // The session's events delivered to the device, until one is a settled turn.
  std::vector<std::string> events_until_turn_settled(const std::string& key) {
    // Payloads pile up over repeated passes: each pass takes what is queued for the device, keeps
    // the events, and returns as soon as one shows a settled turn. That event is therefore the
    // last element, which callers may rely on unless the wait timed out.
    std::vector<std::string> payloads;
    // One deadline covers the whole wait, so a steady flow of unrelated wakes does not extend it
    // each time.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      for (auto& envelope : coordinator->hub()->take_outbound(key).envelopes) {
        // Envelopes without a body, and bodies that are not events, are passed over and do not
        // appear in the result.
        if (!envelope.body) continue;
        if (auto* event = std::get_if<rpc::Event>(&*envelope.body)) {
          payloads.push_back(event->payload);
          // Settled means a turn event whose status is anything but running, so a failed turn ends
          // the wait as well. The caller has to check for "completed" itself. The match is on the
          // raw text and depends on JSON written without spaces.
          if (event->payload.find("\"kind\":\"turn\"") != std::string::npos &&
              event->payload.find("\"status\":\"running\"") == std::string::npos) {
            return payloads;
          }
        }
      }
      std::unique_lock lock(waker->mutex);
      const int seen = waker->wakes;
      if (!waker->cv.wait_until(lock, deadline, [&] { return waker->wakes != seen; })) {
        // Marks the test as failed but does not leave it, so the caller still receives the
        // payloads gathered up to then.
        ADD_FAILURE() << "no settled turn reached the device";
        return payloads;
      }
    }
  }

  // Held by shared pointer because the hub is given the same object. Each test has its own
  // fixture, so the count begins at 0.
  std::shared_ptr<SignalWaker> waker = std::make_shared<SignalWaker>();
};

// Follows one package all the way: install it from the fake service, attach the manager to the
// coordinator, start a turn from a device, and see the adapter's message arrive. At the end the
// adapter process is still running, which is what makes the removal fail.
TEST_F(InstalledAdapterTest, AnAdapterInstalledFromTheCatalogRunsATurn) {
  fake_catalog::FakeCatalog service;
  // The package runs the fake adapter with the path of the script as its argument, so the script
  // is written before the package is served.
  const fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER,
                                          .args = {write_script(dir.path() / "script.json")}};
  auto catalog = managed_adapters::am::catalog::Catalog::parse(
      fake_catalog::catalog_text({fake_catalog::serve_package(service, fake)}));
  ASSERT_TRUE(catalog) << catalog.error().chain();

  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  // Waits for a running total and not for the next completion: 1 after the install, 2 after the
  // removal. An operation that finished before the call is thus not missed. A false result means
  // that 30 seconds went by.
  auto await_done = [&](int count) {
    std::unique_lock held(mutex);
    return changed.wait_for(held, 30s, [&] { return done >= count; });
  };
  ma::Settings settings;
  settings.on_operation_done = [&](const std::string&) {
    std::lock_guard held(mutex);
    ++done;
    changed.notify_all();
  };
  auto opened = ma::ManagedAdapters::open(dir.path() / "adapters", std::move(*catalog), settings);
  ASSERT_TRUE(opened) << opened.error().message;
  auto owner = *opened;
  // This only starts the installation. The launchable ids are worth reading once the completion
  // callback has raised the count.
  ASSERT_TRUE(owner->start_install("fake", "r1"));
  ASSERT_TRUE(await_done(1));
  ASSERT_EQ(owner->launchable_ids(), std::vector<std::string>{"fake"});

  coordinator->attach_managed_adapters(owner);
  coordinator->hub()->set_waker(waker);
  admit("device-1");
  // The session is known in two places, the store and the hub, and both name "fake", the adapter
  // id installed above.
  ASSERT_TRUE(store::save_session_meta(*store_, "s1", dir.path().string(), "fake", "T"));
  coordinator->hub()->register_session("s1", hub::SummaryMeta(dir.path().string(), "fake", "T"));
  // The subscription precedes the command, so the device is already listening when the turn
  // produces its events.
  rpc::Subscribe subscribe{"sub-s1", rpc::SessionSubscription{"s1", std::nullopt}};
  coordinator->hub()->handle("device-1", env(std::move(subscribe)));

  auto replies =
      request(rpc::Command{"c1", "turn.start", R"({"input":[{"type":"text","text":"hi"}]})", "s1"});
  ASSERT_EQ(replies.size(), 1u);
  // The acknowledgement is a reference into the replies, which have to outlive it.
  const auto& ack = std::get<rpc::CommandAck>(*replies.front().body);
  // Accepted says that the turn was taken on, not that it ended; the outcome arrives through the
  // events.
  ASSERT_EQ(ack.status, rpc::ReplyStatus::Accepted) << (ack.error ? ack.error->message : "");
  const auto events = events_until_turn_settled("device-1");
  ASSERT_FALSE(events.empty());
  bool message = false;
  // The message may be in any of the events, so all of them are searched, while the final status
  // is read from the last one only.
  for (const auto& payload : events) message |= payload.find(R"("id":"m1")") != std::string::npos;
  EXPECT_TRUE(message) << "the adapter's message did not reach the device";
  EXPECT_NE(events.back().find("\"status\":\"completed\""), std::string::npos) << events.back();

  // The adapter process keeps its installed version: the package cannot be removed under it.
  ASSERT_TRUE(owner->remove("fake"));
  // The removal was accepted as a request and fails while it runs. A failed operation also reports
  // completion, so the count reaches 2 and the reason is found in the snapshot.
  ASSERT_TRUE(await_done(2));
  const auto snapshot = owner->snapshot();
  // The catalog holds a single package, so its entry is the first. The reference points into the
  // snapshot, which is kept in a variable for that reason.
  const auto& entry = (*snapshot.find("entries")->if_array())[0];
  EXPECT_EQ(json::to_text(*entry.find("operation")->find("error")),
            R"("provider is in use by an adapter process")");
  // The refused removal leaves the adapter launchable.
  EXPECT_EQ(owner->launchable_ids(), std::vector<std::string>{"fake"});
}

// The package commands a device sends, through the coordinator to the manager and the catalog
// service: install, update and remove change what the agent can launch.
TEST_F(InstalledAdapterTest, PackageCommandsChangeWhatIsInstalled) {
  fake_catalog::FakeCatalog service;
  const fake_catalog::AdapterPackage fake{.program = ORBIVEL_FAKE_ADAPTER,
                                          .args = {write_script(dir.path() / "script.json")}};
  auto catalog = managed_adapters::am::catalog::Catalog::parse(
      fake_catalog::catalog_text({fake_catalog::serve_package(service, fake)}));
  ASSERT_TRUE(catalog) << catalog.error().chain();
  std::mutex mutex;
  std::condition_variable changed;
  // Keeps the adapter id of each finished operation, so the end of the test can check which ones
  // ran as well as how many.
  std::vector<std::string> done;
  auto await_done = [&](std::size_t count) {
    std::unique_lock held(mutex);
    return changed.wait_for(held, 30s, [&] { return done.size() >= count; });
  };
  ma::Settings settings;
  settings.on_operation_done = [&](const std::string& id) {
    std::lock_guard held(mutex);
    done.push_back(id);
    changed.notify_all();
  };
  auto opened = ma::ManagedAdapters::open(dir.path() / "adapters", std::move(*catalog), settings);
  ASSERT_TRUE(opened) << opened.error().message;
  auto owner = *opened;
  coordinator->attach_managed_adapters(owner);
  admit("device-1");

  // Sends one agent command and returns its acknowledgement. If no reply came, or one of another
  // type, a default acknowledgement is returned, so nothing empty is dereferenced and the caller's
  // own checks still run.
  auto command = [&](std::string method, std::string payload, std::string request_id) {
    rpc::AgentCommand c{request_id, std::move(method), std::move(payload)};
    auto replies = request(AgentCoordinator::Body(c));
    EXPECT_EQ(replies.size(), 1u) << request_id;
    if (replies.empty()) return rpc::AgentCommandAck{};
    const auto* ack = std::get_if<rpc::AgentCommandAck>(&*replies.front().body);
    return ack ? *ack : rpc::AgentCommandAck{};
  };
  // The catalog entry's installation state, and the request and phase of its last operation.
  auto entry_state = [&]() -> std::string {
    const auto snapshot = owner->snapshot();
    const auto& entry = (*snapshot.find("entries")->if_array())[0];
    const auto* operation = entry.find("operation");
    // Gives the state, then the request id and the phase, or "-" if there is no operation. Values
    // are printed as JSON and keep their quotes: after the first install the text is "installed"
    // "op-1" "installed", and an absent state is the bare word null.
    return json::to_text(*entry.find("installation_state")) + " " +
           (operation && !operation->is_null() ? json::to_text(*operation->find("request_id")) +
                                                     " " + json::to_text(*operation->find("phase"))
                                               : std::string("-"));
  };

  // The starting point: a catalog entry alone makes nothing launchable.
  EXPECT_TRUE(owner->launchable_ids().empty());
  EXPECT_EQ(command("adapter.install", R"({"id":"fake"})", "op-1").status,
            rpc::ReplyStatus::Accepted);
  // The acknowledgement comes when the operation is accepted, so its effect is checked only after
  // the completion callback.
  ASSERT_TRUE(await_done(1));
  EXPECT_EQ(owner->launchable_ids(), std::vector<std::string>{"fake"});
  EXPECT_EQ(entry_state(), R"("installed" "op-1" "installed")");

  EXPECT_EQ(command("adapter.update", R"({"id":"fake"})", "op-2").status,
            rpc::ReplyStatus::Accepted);
  ASSERT_TRUE(await_done(2));
  EXPECT_EQ(owner->launchable_ids(), std::vector<std::string>{"fake"});
  // The catalog has not changed since the install, so the state stays the same; the new request id
  // shows that the update ran as an operation of its own.
  EXPECT_EQ(entry_state(), R"("installed" "op-2" "installed")");

  // An adapter the catalog does not list is refused by the manager at once.
  const auto unknown = command("adapter.install", R"({"id":"nobody"})", "op-3");
  // A refused command starts no operation and triggers no completion, so the removal below waits
  // for a total of 3 and not 4.
  EXPECT_EQ(unknown.status, rpc::ReplyStatus::Rejected);
  EXPECT_EQ(unknown.error ? unknown.error->message : "", "adapter package operation failed");

  EXPECT_EQ(command("adapter.remove", R"({"id":"fake"})", "op-4").status,
            rpc::ReplyStatus::Accepted);
  ASSERT_TRUE(await_done(3));
  EXPECT_TRUE(owner->launchable_ids().empty());
  EXPECT_EQ(entry_state(), "null -");  // listed, not installed
  {
    // The callback appends to this list under the same mutex, so it is read under it too.
    std::lock_guard held(mutex);
    // Install, update and remove of "fake" are the three completions; "nobody" must not appear.
    EXPECT_EQ(done, (std::vector<std::string>{"fake", "fake", "fake"}));
  }
  EXPECT_FALSE(service.requests().empty());  // the package came from the service
}

}  // namespace
}  // namespace orbivel_agent::coordinator::testing
