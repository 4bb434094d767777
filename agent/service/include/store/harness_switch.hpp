// Whether a session may still change its coding agent: only while nothing has happened in it
// that the new agent could not carry on. A recorded active turn, any turn or message item, or
// an approval or question still pending rules the switch out.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "adapter_protocol/item.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace orbivel_agent::store::harness_sessions {

// The rule over a session's stored items, fed in log order.
class SwitchRule {
 public:
  // Takes the next item. False once the answer is settled (a turn or a message was seen), so
  // the caller may stop reading.
  bool observe(const adapter_protocol::item::Item& item);
  // The answer after the items observed so far.
  bool may_switch() const;

 private:
  bool ruled_out_ = false;
  // Latest status of each approval and question, by item id.
  std::unordered_map<std::string, adapter_protocol::item::ItemStatus> interactions_;
};

// The rule applied to the stored session, on a connection the caller has locked (or inside its
// transaction): false when the harness row records an active turn, else the rule over the
// "harness.item" payloads in seq order. A payload that is not an item fails with the JSON
// reader's message.
StoreResult<bool> can_switch_harness(sqlite::Connection& connection, std::string_view session_id);

}  // namespace orbivel_agent::store::harness_sessions
