// The hub's subscriptions, indexed three ways so that no fan-out scans the whole table: by
// connection (release, role notices), by followed session (events and chunks) and the list
// subscriptions apart (summary notices). Guarded by the hub's subscriptions mutex.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_protocol_core/multi/hub/string_map.hpp"
#include "agent_protocol_core/multi/hub/summary.hpp"

namespace agent_protocol_core::multi::hub {

struct SessionTarget {
  std::string session_id;
  bool operator==(const SessionTarget&) const = default;
};

// A list subscription's filter, or the session a session subscription follows.
using Subscription = std::variant<ListFilter, SessionTarget>;

struct ListTarget {
  std::string connection_key;
  std::string subscription_id;
};

class SubscriptionTable {
 public:
  // Sets (key, id), replacing a subscription of either kind.
  void set(std::string_view key, std::string_view id, Subscription subscription);
  void remove(std::string_view key, std::string_view id);
  void remove_connection(std::string_view key);
  // Removes every session subscription following the session; list subscriptions stay.
  void remove_followers_of(std::string_view session_id);

  const Subscription* find(std::string_view key, std::string_view id) const;
  // Connections with a session subscription to the session, each once, in key order.
  std::vector<std::string> followers(std::string_view session_id) const;
  bool follows(std::string_view key, std::string_view session_id) const;
  // List subscriptions whose workspace test admits the session.
  std::vector<ListTarget> list_targets(const SummaryMeta& meta) const;
  // Every connection holding any subscription, in ascending byte order, each once.
  std::vector<std::string> connections() const;

 private:
  void unlink(std::string_view key, std::string_view id, const Subscription& old);

  // key -> subscription id -> subscription; ordered, so connections() comes out sorted.
  std::map<std::string, std::map<std::string, Subscription, std::less<>>, std::less<>>
      by_connection_;
  // session id -> key -> number of that key's session subscriptions to it.
  StringMap<std::map<std::string, std::size_t, std::less<>>> followers_;
  // (key, id) of every list subscription.
  std::map<std::pair<std::string, std::string>, ListFilter> lists_;
};

}  // namespace agent_protocol_core::multi::hub
