// A hub over the in-memory store, the fake authorizer, a recording waker and a manual clock,
// with builders for the envelopes a client sends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/multi/hub/testing/memory_event_store.hpp"
#include "agent_protocol_core/multi/hub/testing/requests.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"

namespace agent_protocol_core::multi::hub::testing {

namespace rpc = agent_protocol_contracts::rpc;

// The shared base of the hub tests: free functions build client messages, and HubWorld runs a real
// SessionHub against fakes. A test usually adds sessions, admits devices, sends requests whose
// direct replies come back from send, and then reads what was queued with drain. The clock moves
// when a test moves it, so expiry is repeatable. Hub, store, authorizer and waker are members a
// test may use directly, for instance to revoke a grant or make the store fail.
template <typename Body>
rpc::Envelope env(Body body, std::uint32_t major = 3) {
  rpc::Envelope e;
  e.protocol_major = major;
  e.protocol_minor = 1;
  e.body = std::move(body);
  return e;
}

// The major given here goes into the Hello alone; the envelope around it gets its own from env, so
// a test can make the two differ.
inline rpc::Hello hello_body(std::string token, std::uint32_t major = 3) {
  rpc::Hello h;
  h.protocol_major = major;
  h.protocol_minor = 1;
  h.token = std::move(token);
  h.client_kind = "desktop";
  return h;
}

// The default id c1 is fine for one command. A second command with the same id in the same session
// can be answered as a replay, so give new commands their own ids.
inline rpc::Command command_body(std::string session_id, std::string method,
                                 std::string command_id = "c1", std::string payload = "{}") {
  return rpc::Command{std::move(command_id), std::move(method), std::move(payload),
                      std::move(session_id)};
}

// By default the list covers all workspaces and leaves out sessions in Trash.
inline rpc::Subscribe list_subscribe(std::string id, std::vector<std::string> workspaces = {},
                                     bool include_trashed = false) {
  return rpc::Subscribe{std::move(id),
                        rpc::SessionsListSubscription{std::move(workspaces), include_trashed}};
}

inline rpc::Subscribe session_subscribe(std::string id, std::string session_id,
                                        std::optional<std::uint64_t> cursor = std::nullopt) {
  return rpc::Subscribe{std::move(id), rpc::SessionSubscription{std::move(session_id), cursor}};
}

// Body of type T of each envelope that holds one.
template <typename T>
std::vector<T> bodies(const std::vector<rpc::Envelope>& envelopes) {
  // Keeps the order of the envelopes and skips those with no body or another type, so a test that
  // must rule out extra envelopes has to check the whole queue.
  std::vector<T> out;
  for (const auto& e : envelopes) {
    if (e.body && std::holds_alternative<T>(*e.body)) out.push_back(std::get<T>(*e.body));
  }
  return out;
}

// Everything a hub test needs, usable outside a fixture (a table builds one per row).
class HubWorld {
 public:
  HubWorld() { make_hub(protocol::capabilities::default_agent()); }
  virtual ~HubWorld() = default;

  // Can be called again to swap in a hub with other settings. Sessions and admissions of the
  // previous hub are gone then, while store, authorizer, waker and clock carry on. Any clock in
  // the given settings is overwritten with the manual one.
  void make_hub(std::vector<rpc::Capability> capabilities, HubSettings settings = {}) {
    settings.clock = clock.clock();
    hub = std::make_unique<SessionHub>(store, std::move(capabilities), authorizer,
                                       std::move(settings));
    hub->set_waker(waker);
  }

  // Grants "tok-{key}" as credential "grant-{key}" for the device and says Hello.
  void admit(const std::string& key) {
    authorizer->grant("tok-" + key, "grant-" + key, key);
    auto replies = hub->handle(key, env(hello_body("tok-" + key)));
    // A failed assertion here leaves admit but not the calling test, which then goes on with an
    // unauthenticated device.
    ASSERT_EQ(bodies<rpc::Welcome>(replies).size(), 1u) << key;
  }

  std::vector<rpc::Envelope> send(const std::string& key, rpc::Envelope envelope) {
    return hub_request(*hub, key, std::move(envelope));
  }
  template <typename Body>
  std::vector<rpc::Envelope> send(const std::string& key, Body body) {
    return hub_request(*hub, key, env(std::move(body)));
  }

  // Empties the queue and drops the overflow flag; call take_outbound directly where that matters.
  std::vector<rpc::Envelope> drain(const std::string& key) {
    return hub->take_outbound(key).envelopes;
  }

  void add_session(const std::string& id, const std::string& workspace = "W") {
    hub->register_session(id, SummaryMeta(workspace, "fake", "Title " + id));
  }

  // The event.append acknowledgement of one command.
  rpc::CommandAck append(const std::string& key, const std::string& session,
                         const std::string& command_id, std::string payload = "{}") {
    auto replies = send(key, command_body(session, "event.append", command_id, std::move(payload)));
    auto acks = bodies<rpc::CommandAck>(replies);
    // ASSERT_EQ cannot be used in a function that returns a value, so a missing acknowledgement is
    // reported here and a default one returned, which avoids calling front on an empty vector.
    EXPECT_EQ(acks.size(), 1u);
    return acks.empty() ? rpc::CommandAck{} : acks.front();
  }

  // Must stay declared before the store, whose initializer already calls clock.clock(). The hub
  // comes last and is therefore destroyed first, while the clock still exists.
  ManualClock clock;
  std::shared_ptr<MemoryEventStore> store = std::make_shared<MemoryEventStore>(clock.clock());
  std::shared_ptr<FakeAuthorizer> authorizer = std::make_shared<FakeAuthorizer>();
  std::shared_ptr<RecordingWaker> waker = std::make_shared<RecordingWaker>();
  std::unique_ptr<SessionHub> hub;
};

// GoogleTest builds a new fixture object for each test, so no hub state carries over from one to
// the next.
class HubFixture : public ::testing::Test, public HubWorld {};

}  // namespace agent_protocol_core::multi::hub::testing
