// A connection's outbound queue and the catch-up marks that decide which of a session's events
// it may hold and hand out. Both are guarded by the hub's outbound mutex.
//
// The queue is one vector, so that the usual drain hands it over as it is: a publication costs
// each recipient one envelope in place and nothing else of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_contracts/rpc/message.hpp"
#include "agent_protocol_core/multi/hub/string_map.hpp"

namespace agent_protocol_core::multi::hub {

inline const agent_protocol_contracts::rpc::Event* event_of(
    const agent_protocol_contracts::rpc::Envelope& envelope) {
  return envelope.body ? std::get_if<agent_protocol_contracts::rpc::Event>(&*envelope.body)
                       : nullptr;
}

// Oldest first; `bytes` is the encoded length of everything queued, counted against the
// queue's bound. The length of each envelope is not kept: only the rare paths that take
// envelopes out of the middle measure them again.
struct OutboundQueue {
  std::vector<agent_protocol_contracts::rpc::Envelope> items;
  std::size_t bytes = 0;
  bool overflowed = false;

  bool empty() const { return items.empty(); }
  void clear() {
    items.clear();
    bytes = 0;
  }
  // Appends envelopes whose encoded lengths add up to `size`; an empty queue takes the vector
  // over as it is.
  void append(std::vector<agent_protocol_contracts::rpc::Envelope>&& more, std::size_t size) {
    if (items.empty()) {
      items = std::move(more);
    } else {
      items.insert(items.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    }
    bytes += size;
  }
  // Takes the first `count` envelopes out, oldest first.
  std::vector<agent_protocol_contracts::rpc::Envelope> take_front(std::size_t count) {
    if (count == items.size()) {
      bytes = 0;
      return std::exchange(items, {});
    }
    const auto end = items.begin() + static_cast<std::ptrdiff_t>(count);
    std::vector<agent_protocol_contracts::rpc::Envelope> taken(
        std::make_move_iterator(items.begin()), std::make_move_iterator(end));
    for (const auto& envelope : taken)
      bytes -= agent_protocol_contracts::rpc::encoded_length(envelope);
    items.erase(items.begin(), end);
    return taken;
  }
  // Drops the session's events at or below `through`.
  void drop_events(std::string_view session_id, std::uint64_t through = UINT64_MAX) {
    std::erase_if(items, [&](const agent_protocol_contracts::rpc::Envelope& envelope) {
      const auto* event = event_of(envelope);
      if (event == nullptr || event->session_id != session_id || event->seq > through) {
        return false;
      }
      bytes -= agent_protocol_contracts::rpc::encoded_length(envelope);
      return true;
    });
  }
};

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

  // Whether an event of the session with this seq is not to be queued.
  bool turns_away(std::uint64_t seq) const { return stopped || (running == 0 && seq <= through); }
};

// A connection's marks by session, with the number of sessions whose catch-up runs now: a drain
// of a connection with none running looks at no mark.
struct ConnectionCatchUps {
  StringMap<CatchUpMark> sessions;
  std::size_t running = 0;
};

}  // namespace agent_protocol_core::multi::hub
