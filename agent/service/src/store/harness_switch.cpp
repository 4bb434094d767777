/*
 * Decides whether a session may still change its harness, by replaying its stored harness items.
 * An active turn refuses at once, and after that a single turn or message item settles the answer
 * as no. Approvals and questions block only while their latest status is pending. The database
 * function feeds the items to SwitchRule in seq order and stops as soon as the rule needs no more
 * of them.
 */
#include "store/harness_switch.hpp"

#include <utility>

namespace orbivel_agent::store::harness_sessions {

namespace item = adapter_protocol::item;

// The return value says whether later items can still change the answer, not whether the switch is
// allowed. Once ruled out, the rule stays that way.
bool SwitchRule::observe(const item::Item& observed) {
  if (ruled_out_) return false;
  if (observed.kind == item::kind::kTurn || observed.kind == item::kind::kMessage) {
    ruled_out_ = true;
    return false;
  }
  if (observed.kind == item::kind::kApproval || observed.kind == item::kind::kQuestion) {
    // The last status per id wins: a question seen as pending and later as answered no longer
    // blocks. This is why the items must arrive in seq order.
    interactions_.insert_or_assign(observed.id, observed.status);
  }
  return true;
}

// A session without any observed items may switch.
bool SwitchRule::may_switch() const {
  if (ruled_out_) return false;
  for (const auto& [id, status] : interactions_) {
    if (status == item::ItemStatus::pending) return false;
  }
  return true;
}

StoreResult<bool> can_switch_harness(sqlite::Connection& connection, std::string_view session_id) {
  auto active = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM harness_sessions "
      "WHERE session_id = ?1 AND active_turn_id IS NOT NULL)");
  SUPPORT_RETURN_IF_ERROR(active);
  active->text(1, session_id);
  auto row = active->single();
  SUPPORT_RETURN_IF_ERROR(row);
  auto has_active_turn = row->boolean(0);
  SUPPORT_RETURN_IF_ERROR(has_active_turn);
  if (*has_active_turn) return false;

  auto payloads = connection.prepare(
      "SELECT payload FROM events WHERE session_id = ?1 AND kind = 'harness.item' ORDER BY seq");
  SUPPORT_RETURN_IF_ERROR(payloads);
  payloads->text(1, session_id);
  SwitchRule rule;
  for (;;) {
    auto stepped = payloads->step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) break;
    auto payload = payloads->row().bytes(0);
    SUPPORT_RETURN_IF_ERROR(payload);
    auto parsed = item::read_item_text(*payload);
    // An item that cannot be read is an error and is not skipped, because it might be the turn or
    // message that forbids the switch.
    if (!parsed) return support::unexpected(to_store_error(parsed.error()));
    if (!rule.observe(*parsed)) break;
  }
  return rule.may_switch();
}

}  // namespace orbivel_agent::store::harness_sessions
