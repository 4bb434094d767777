// The stream-order grammar (version 1): a turn starts once and settles once, only a started
// turn settles, text arrives only for an open item, and an item settles once.
//
// The tracker is a diagnostic aid: it never rejects or changes anything, it only names each
// breach. Its state is fed by adapter-chosen identifiers, so every set it keeps is bounded
// (GrammarLimits): when a set is full its oldest identifier is forgotten first. Forgetting only
// weakens the diagnosis of very old identifiers (a forgotten open item reports a later delta
// as unopened, a forgotten settled turn reports a second settle as never started).
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace adapter_protocol::grammar {

struct GrammarEvent {
  enum class Kind { TurnStarted, TurnSettled, ItemOpened, ItemDelta, ItemSettled };
  Kind kind;
  std::string id;  // the turn or item identifier
};

struct GrammarViolation {
  std::string_view rule;  // "turn/starts-once", "turn/settles-once", "turn/known", ...
  std::string message;    // names the identifier, e.g. "turn t7 never started"
  bool operator==(const GrammarViolation&) const = default;
};

// "harness grammar: turn/known (turn t7 never started)", the diagnostic line of a violation.
std::string diagnostic_line(const GrammarViolation& v);

struct GrammarLimits {
  std::size_t settled_items = 512;  // settle events remembered, one queue entry each
  std::size_t open_items = 4096;
  std::size_t open_turns = 4096;
  std::size_t settled_turns = 4096;
};

// A set of identifiers that forgets its oldest member when it grows past its bound.
class BoundedSet {
 public:
  explicit BoundedSet(std::size_t bound) : bound_(bound) {}
  bool contains(const std::string& id) const { return index_.count(id) != 0; }
  // False when `id` was already there (its age is kept).
  bool insert(const std::string& id);
  bool erase(const std::string& id);
  std::size_t size() const { return index_.size(); }

 private:
  std::size_t bound_;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

// The state of one scope (one stream of events).
struct ScopeState {
  explicit ScopeState(const GrammarLimits& limits);

  BoundedSet open_turns;
  BoundedSet settled_turns;
  BoundedSet open_items;
  std::unordered_set<std::string> settled_items;
  std::deque<std::string> settled_queue;  // one entry per settle event, oldest first
};

class GrammarTracker {
 public:
  explicit GrammarTracker(GrammarLimits limits = {}) : limits_(limits) {}

  // Applies the event to the scope's state (made empty on its first event) and names the
  // breach, if any; the first breach ends the event's processing.
  std::optional<GrammarViolation> observe(std::string_view scope, const GrammarEvent& event);

  const ScopeState* scope(std::string_view name) const;

 private:
  GrammarLimits limits_;
  std::unordered_map<std::string, ScopeState> scopes_;  // elements never move
  std::string last_name_;
  ScopeState* last_ = nullptr;
};

}  // namespace adapter_protocol::grammar
