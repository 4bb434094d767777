/*
 * Keeps a main map of subscriptions per connection and two derived indexes, one counting a
 * connection's subscriptions to a session and one holding the list filters. Changes update the
 * main map and the matching index together, and queries read whichever map answers them directly.
 * Connections and follower entries that become empty are erased, so being present in a map means
 * at least one subscription.
 */
#include "subscription_table.hpp"

namespace agent_protocol_core::multi::hub {

void SubscriptionTable::set(std::string_view key, std::string_view id, Subscription subscription) {
  auto& subs = by_connection_.try_emplace(std::string(key)).first->second;
  auto it = subs.find(id);
  if (it != subs.end()) {
    // The old value must leave its index while it is still stored here; a list filter replaced by
    // a session target would otherwise keep receiving list notices.
    unlink(key, id, it->second);
  } else {
    it = subs.emplace(std::string(id), ListFilter{}).first;
  }
  if (const auto* target = std::get_if<SessionTarget>(&subscription)) {
    auto& counts = followers_[target->session_id];
    ++counts[std::string(key)];
  } else {
    lists_[{std::string(key), std::string(id)}] = std::get<ListFilter>(subscription);
  }
  // Moved last, because the index updates above still read the subscription.
  it->second = std::move(subscription);
}

void SubscriptionTable::unlink(std::string_view key, std::string_view id, const Subscription& old) {
  if (const auto* target = std::get_if<SessionTarget>(&old)) {
    auto f = followers_.find(target->session_id);
    if (f == followers_.end()) return;
    auto c = f->second.find(key);
    // The count lets one connection follow a session through several subscriptions: with two, the
    // first removal leaves 1 and the connection still follows; the second reaches 0 and erases it.
    if (c != f->second.end() && --c->second == 0) f->second.erase(c);
    if (f->second.empty()) followers_.erase(f);
  } else {
    lists_.erase({std::string(key), std::string(id)});
  }
}

void SubscriptionTable::remove(std::string_view key, std::string_view id) {
  auto conn = by_connection_.find(key);
  if (conn == by_connection_.end()) return;
  auto it = conn->second.find(id);
  if (it == conn->second.end()) return;
  unlink(key, id, it->second);
  conn->second.erase(it);
  if (conn->second.empty()) by_connection_.erase(conn);
}

void SubscriptionTable::remove_connection(std::string_view key) {
  auto conn = by_connection_.find(key);
  if (conn == by_connection_.end()) return;
  // unlink changes just the two indexes, so the map being iterated stays intact until the
  // connection is erased below.
  for (const auto& [id, subscription] : conn->second) unlink(key, id, subscription);
  by_connection_.erase(conn);
}

void SubscriptionTable::remove_followers_of(std::string_view session_id) {
  auto f = followers_.find(session_id);
  if (f == followers_.end()) return;
  const auto keys = f->second;  // copied: unlinking below erases from it
  // The session's whole index entry goes at once, so the loop erases subscriptions directly and
  // has no counts to lower.
  followers_.erase(f);
  for (const auto& [key, count] : keys) {
    auto conn = by_connection_.find(key);
    if (conn == by_connection_.end()) continue;
    std::erase_if(conn->second, [&](const auto& entry) {
      const auto* target = std::get_if<SessionTarget>(&entry.second);
      return target != nullptr && target->session_id == session_id;
    });
    if (conn->second.empty()) by_connection_.erase(conn);
  }
}

const Subscription* SubscriptionTable::find(std::string_view key, std::string_view id) const {
  auto conn = by_connection_.find(key);
  if (conn == by_connection_.end()) return nullptr;
  auto it = conn->second.find(id);
  return it == conn->second.end() ? nullptr : &it->second;
}

std::vector<std::string> SubscriptionTable::followers(std::string_view session_id) const {
  std::vector<std::string> keys;
  auto f = followers_.find(session_id);
  if (f == followers_.end()) return keys;
  keys.reserve(f->second.size());
  for (const auto& [key, count] : f->second) keys.push_back(key);
  return keys;
}

bool SubscriptionTable::follows(std::string_view key, std::string_view session_id) const {
  auto f = followers_.find(session_id);
  return f != followers_.end() && f->second.contains(key);
}

std::vector<ListTarget> SubscriptionTable::list_targets(const SummaryMeta& meta) const {
  std::vector<ListTarget> targets;
  for (const auto& [key, filter] : lists_) {
    if (workspace_admits(filter, meta)) targets.push_back({key.first, key.second});
  }
  return targets;
}

std::vector<std::string> SubscriptionTable::connections() const {
  std::vector<std::string> keys;
  keys.reserve(by_connection_.size());
  for (const auto& [key, subs] : by_connection_) keys.push_back(key);
  return keys;
}

}  // namespace agent_protocol_core::multi::hub
