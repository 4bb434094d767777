/*
 * Folds changes into a session's metadata so that its status follows the items passing through.
 * apply_change picks the step for each kind of change, and a folded item goes to
 * apply_item_to_meta, which reads kind, status and id from the JSON. Unrecognised kinds leave the
 * status alone.
 */
#include "agent_protocol_core/multi/hub/summary_change.hpp"

#include <algorithm>

#include "support/overloaded.hpp"

namespace agent_protocol_core::multi::hub {

namespace {

std::string text_member(const support::json::Value& item, std::string_view key) {
  const auto* v = item.find(key);
  const auto* s = v ? v->if_string() : nullptr;
  // An absent or non-string member becomes empty text, which matches none of the kinds and
  // statuses compared below.
  return s ? *s : std::string();
}

}  // namespace

void apply_item_to_meta(SummaryMeta& meta, const support::json::Value& item,
                        const std::optional<SessionAttention>& attention) {
  if (attention) {
    meta.last_activity_at = attention->last_activity_at;
    meta.latest_attention_seq = attention->latest_attention_seq;
    // The read position only moves forward: with 12 held, an incoming 9 leaves 12.
    meta.last_read_seq = std::max(meta.last_read_seq, attention->last_read_seq);
  }
  const std::string kind = text_member(item, "kind");
  const std::string status = text_member(item, "status");
  std::string id = text_member(item, "id");

  if (kind == "turn") {
    if (status == "running") {
      meta.status = SummaryStatus::Running;
      meta.active_turn_id = std::move(id);
    } else if (status == "completed" || status == "cancelled" || status == "failed") {
      meta.status = status == "failed" ? SummaryStatus::Error : SummaryStatus::Idle;
      meta.active_turn_id.reset();
      meta.pending_interaction.reset();
    }
  } else if (kind == "notice") {
    if (status == "failed") meta.status = SummaryStatus::Error;
  } else if (kind == "approval" || kind == "question") {
    if (status == "pending") {
      meta.status = SummaryStatus::AwaitingInput;
      meta.pending_interaction = PendingInteractionMeta{kind, std::move(id)};
    } else {
      meta.pending_interaction.reset();
      // With a turn still active the session goes back to running. Otherwise it becomes idle,
      // unless an error was recorded while the request was pending, which must stay visible.
      if (meta.active_turn_id) {
        meta.status = SummaryStatus::Running;
      } else if (meta.status != SummaryStatus::Error) {
        meta.status = SummaryStatus::Idle;
      }
    }
  }
}

void apply_change(SummaryMeta& meta, const SummaryChange& change) {
  std::visit(
      support::Overloaded{
          [&](const FoldItem& c) { apply_item_to_meta(meta, c.item, c.attention); },
          [&](const SwitchHarness& c) { meta.harness = c.harness; },
          [&](const Rename& c) { meta.title = c.title; },
          [&](const MarkRead& c) { meta.last_read_seq = std::max(meta.last_read_seq, c.seq); },
      },
      change);
}

}  // namespace agent_protocol_core::multi::hub
