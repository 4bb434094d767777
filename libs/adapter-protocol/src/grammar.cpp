/*
 * Follows the life of turns and items per named scope and reports an event that comes out of
 * order. GrammarTracker::observe finds or creates the scope, then either updates its sets or
 * returns a violation and leaves those sets unchanged. BoundedSet and the settled-item queue limit
 * memory by forgetting the oldest ids, so the checks hold within that window and not for the whole
 * past.
 */
#include "adapter_protocol/grammar.hpp"

namespace adapter_protocol::grammar {

std::string diagnostic_line(const GrammarViolation& v) {
  std::string line = "harness grammar: ";
  line += v.rule;
  line += " (";
  line += v.message;
  line += ")";
  return line;
}

// The list keeps age and the map leads from id to list node, so both must change together. A
// duplicate returns false and keeps its old place. With a bound of 2, inserting a, b, c drops a;
// with a bound of 0 the new id is dropped at once, yet the call returns true.
bool BoundedSet::insert(const std::string& id) {
  if (index_.count(id)) return false;
  order_.push_back(id);
  index_.emplace(id, std::prev(order_.end()));
  while (index_.size() > bound_) {
    // The key is read from the front node, so the map entry has to go before the node does.
    index_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool BoundedSet::erase(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  // The iterator lives in the map entry; erasing that entry first would lose it.
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

ScopeState::ScopeState(const GrammarLimits& limits)
    : open_turns(limits.open_turns),
      settled_turns(limits.settled_turns),
      open_items(limits.open_items) {}

namespace {

GrammarViolation violation(std::string_view rule, std::string_view before, const std::string& id,
                           std::string_view after) {
  std::string message(before);
  message += id;
  message += after;
  return GrammarViolation{rule, std::move(message)};
}

}  // namespace

// Returns null for a scope that no event has named yet; unlike observe, it creates nothing.
const ScopeState* GrammarTracker::scope(std::string_view name) const {
  auto it = scopes_.find(std::string(name));
  return it == scopes_.end() ? nullptr : &it->second;
}

std::optional<GrammarViolation> GrammarTracker::observe(std::string_view scope,
                                                        const GrammarEvent& event) {
  // A session's runtime reports every event under one scope: skip the lookup for it.
  if (!last_ || last_name_ != scope) {
    auto it = scopes_.find(std::string(scope));
    if (it == scopes_.end()) it = scopes_.emplace(std::string(scope), ScopeState(limits_)).first;
    last_name_.assign(scope);
    // Points into scopes_, so the container must keep element addresses when others are added, and
    // code that removes a scope would have to reset last_.
    last_ = &it->second;
  }
  ScopeState& s = *last_;
  const std::string& id = event.id;

  switch (event.kind) {
    case GrammarEvent::Kind::TurnStarted:
      if (s.settled_turns.contains(id)) {
        return violation("turn/starts-once", "turn ", id, " already completed");
      }
      if (!s.open_turns.insert(id)) {
        return violation("turn/starts-once", "turn ", id, " already open");
      }
      return std::nullopt;

    case GrammarEvent::Kind::TurnSettled:
      if (s.settled_turns.contains(id)) {
        return violation("turn/settles-once", "turn ", id, " already settled");
      }
      // Also the answer for a turn that was pushed out of the bounded open set before it settled.
      if (!s.open_turns.erase(id)) return violation("turn/known", "turn ", id, " never started");
      s.settled_turns.insert(id);
      return std::nullopt;

    case GrammarEvent::Kind::ItemOpened:
      // Never a breach: an item that settled and is reported again is open and may settle again.
      s.settled_items.erase(id);
      // The result is ignored on purpose of the rule above: opening an already open item changes
      // nothing.
      s.open_items.insert(id);
      return std::nullopt;

    case GrammarEvent::Kind::ItemDelta:
      // Settling removes the item from this set, so a delta after the settle is a breach until the
      // item is opened again.
      if (s.open_items.contains(id)) return std::nullopt;
      return violation("item/opens-before-delta", "delta for unopened item ", id, "");

    case GrammarEvent::Kind::ItemSettled:
      if (s.settled_items.count(id)) {
        return violation("item/settles-once", "item ", id, " already settled");
      }
      // The result is not checked: an item may settle without having been opened.
      s.open_items.erase(id);
      s.settled_items.insert(id);
      s.settled_queue.push_back(id);
      // The queue keeps one entry per settle event: evicting an older entry of an item that
      // settled again later still forgets it.
      while (s.settled_queue.size() > limits_.settled_items) {
        // With a limit of 2, settling a, reopening and settling it, then settling b gives the
        // queue a, a, b; the first a is popped and a is forgotten although its second entry
        // remains.
        s.settled_items.erase(s.settled_queue.front());
        s.settled_queue.pop_front();
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace adapter_protocol::grammar
