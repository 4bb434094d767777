// The hub's state: every map, set and slot behind its own mutex (their order:
// support/lock_order.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol_core/multi/hub/session_hub.hpp"
#include "agent_protocol_core/multi/hub/string_map.hpp"
#include "subscription_table.hpp"
#include "support/mutex.hpp"

namespace agent_protocol_core::multi::hub {

// Envelopes queued together, each with its encoded length (counted against the queue's bound).
struct OutboundRun {
  std::vector<Envelope> items;
  std::vector<std::size_t> sizes;
};

// A connection's queue, oldest first, as runs: a publication's envelopes go in as one run, and a
// drain hands a run's vector over as it is, without moving its envelopes one by one.
struct OutboundQueue {
  std::deque<OutboundRun> runs;
  std::size_t count = 0;  // envelopes in all runs
  std::size_t bytes = 0;
  bool overflowed = false;

  bool empty() const { return count == 0; }
  void clear() {
    runs.clear();
    count = 0;
    bytes = 0;
  }
  void push(Envelope envelope, std::size_t size) {
    if (runs.empty() || runs.back().items.size() == runs.back().items.capacity()) {
      runs.emplace_back();
      runs.back().items.reserve(kRunRoom);
      runs.back().sizes.reserve(kRunRoom);
    }
    runs.back().items.push_back(std::move(envelope));
    runs.back().sizes.push_back(size);
    ++count;
    bytes += size;
  }
  void push_run(OutboundRun run) {
    if (run.items.empty()) return;
    count += run.items.size();
    for (const std::size_t size : run.sizes) bytes += size;
    runs.push_back(std::move(run));
  }

  // Single envelopes share runs of this many.
  static constexpr std::size_t kRunRoom = 16;
};

// Drops the session's events at or below `through` from the queue.
inline void drop_events(OutboundQueue& queue, std::string_view session_id,
                        std::uint64_t through = UINT64_MAX) {
  for (auto& run : queue.runs) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < run.items.size(); ++i) {
      const auto& body = run.items[i].body;
      const auto* event =
          body ? std::get_if<agent_protocol_contracts::rpc::Event>(&*body) : nullptr;
      if (event != nullptr && event->session_id == session_id && event->seq <= through) {
        queue.bytes -= run.sizes[i];
        --queue.count;
        continue;
      }
      if (kept != i) {
        run.items[kept] = std::move(run.items[i]);
        run.sizes[kept] = run.sizes[i];
      }
      ++kept;
    }
    run.items.resize(kept);
    run.sizes.resize(kept);
  }
  std::erase_if(queue.runs, [](const OutboundRun& run) { return run.items.empty(); });
}

using RevisionKey = std::pair<std::string, std::string>;  // (connection key, subscription id)
using FollowKey = std::pair<std::string, std::string>;    // (connection key, session id)

// The catch-ups of one connection to one session. While one runs, the session's events wait in
// the connection's queue, for the catch-up may carry them too. When the last one ends, `through`
// is the highest seq they accounted for: queued events at or below it go, and so does every such
// event published later (it was stored before the catch-up read the store). Once the connection
// stops following the session, `stopped` turns away the events of a publication that was under
// way, until a catch-up of the session starts again.
struct CatchUpMark {
  std::size_t running = 0;
  std::uint64_t carried = 0;  // the highest seq of the catch-ups running now
  std::uint64_t through = 0;  // of the last catch-ups that ended
  bool stopped = false;
};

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
  StringMap<OutboundQueue> outbound SUPPORT_GUARDED_BY(outbound_mutex);
  std::map<FollowKey, CatchUpMark> catch_ups SUPPORT_GUARDED_BY(outbound_mutex);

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
