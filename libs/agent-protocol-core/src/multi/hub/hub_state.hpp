// The hub's state: every map, set and slot behind its own mutex (their order:
// support/lock_order.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "agent_protocol_core/multi/hub/string_map.hpp"
#include "outbound_queue.hpp"
#include "subscription_table.hpp"
#include "support/mutex.hpp"

namespace agent_protocol_core::multi::hub {

using RevisionKey = std::pair<std::string, std::string>;  // (connection key, subscription id)

struct SessionHub::State {
  State(std::shared_ptr<EventStore> store_in, std::vector<Capability> capabilities_in,
        std::shared_ptr<ConnectionAuthorizer> authorizer_in, HubSettings settings_in)
      : store(std::move(store_in)),
        capabilities(std::move(capabilities_in)),
        authorizer(std::move(authorizer_in)),
        settings(std::move(settings_in)),
        registry(store) {}

  const std::shared_ptr<EventStore> store;
  const std::vector<Capability> capabilities;
  const std::shared_ptr<ConnectionAuthorizer> authorizer;
  const HubSettings settings;
  SessionRegistry registry;

  support::Mutex authenticated_mutex;
  StringMap<std::string> authenticated
      SUPPORT_GUARDED_BY(authenticated_mutex);  // connection key -> credential id

  support::Mutex subscriptions_mutex;
  SubscriptionTable subscriptions SUPPORT_GUARDED_BY(subscriptions_mutex);

  support::Mutex revisions_mutex;
  std::map<RevisionKey, std::uint64_t> revisions SUPPORT_GUARDED_BY(revisions_mutex);

  support::Mutex summaries_mutex;
  StringMap<SummaryMeta> summaries SUPPORT_GUARDED_BY(summaries_mutex);

  // Held around the commands the hub serves itself.
  support::Mutex lifecycle_mutex SUPPORT_ACQUIRED_BEFORE(authenticated_mutex, subscriptions_mutex,
                                                         revisions_mutex, summaries_mutex,
                                                         outbound_mutex, waker_mutex);
  StringSet lifecycle_pending SUPPORT_GUARDED_BY(lifecycle_mutex);

  support::Mutex outbound_mutex;
  // A queue stays, emptied, from one drain to the next: a connection that is sent to keeps its
  // entry until it is released.
  StringMap<OutboundQueue> outbound SUPPORT_GUARDED_BY(outbound_mutex);
  StringMap<ConnectionCatchUps> catch_ups SUPPORT_GUARDED_BY(outbound_mutex);  // by connection key
  // Catch-ups running now over all connections: with none, a drain looks at no mark.
  std::size_t catch_ups_running SUPPORT_GUARDED_BY(outbound_mutex) = 0;

  support::Mutex waker_mutex;
  std::shared_ptr<Waker> waker SUPPORT_GUARDED_BY(waker_mutex);
};

// A version 3.1 envelope with one body.
template <typename Body>
Envelope envelope_of(Body body) {
  Envelope e;
  e.protocol_major = agent_protocol_contracts::rpc::kProtocolMajor;
  e.protocol_minor = agent_protocol_contracts::rpc::kProtocolMinor;
  e.body = std::move(body);
  return e;
}

}  // namespace agent_protocol_core::multi::hub
