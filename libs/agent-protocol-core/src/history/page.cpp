#include "agent_protocol_core/history/page.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent_protocol_core/history/preview.hpp"
#include "json_walk.hpp"

namespace agent_protocol_core::history {
namespace json = support::json;
namespace {

// The compact length of `page` as it stands, when at most `limit`.
std::optional<std::size_t> page_size(const HistoryPage& page, std::size_t limit,
                                     std::string& scratch) {
  scratch.clear();
  json::TextWriter w(scratch);
  w.begin_object();
  w.key("session_id");
  w.string(page.session_id);
  w.key("snapshot_seq");
  w.number(page.snapshot_seq);
  w.key("items");
  json::write(page.items, w);
  w.key("control_items");
  w.begin_array();
  for (const HistoryItem& item : page.control_items) {
    if (scratch.size() > limit) return std::nullopt;
    json::write(item, w);
  }
  w.end_array();
  w.key("before");
  json::write(page.before, w);
  w.end_object();
  if (scratch.size() > limit) return std::nullopt;
  return scratch.size();
}

// The compact length of `row` as a HistoryItem, when at most `limit`.
std::optional<std::size_t> row_size(const HistoryItem& row, std::size_t limit,
                                    std::string& scratch) {
  scratch.clear();
  json::TextWriter w(scratch);
  w.begin_object();
  w.key("first_seq");
  w.number(row.first_seq);
  w.key("last_seq");
  w.number(row.last_seq);
  w.key("item");
  if (!walk::write_value_within(row.item, w, scratch, limit)) return std::nullopt;
  w.key("detail_available");
  w.boolean(row.detail_available);
  w.end_object();
  if (scratch.size() > limit) return std::nullopt;
  return scratch.size();
}

// What stands in for a row too large for any page: enough for a client to show the item and
// fetch its detail.
HistoryItem stub_of(HistoryItem row) {
  json::Object stub;
  if (const json::Object* item = row.item.if_object()) {
    for (std::string_view key : {"id", "kind", "status"}) {
      auto member = item->find(key);
      if (member != item->end() && member->second.is_string()) {
        stub.emplace(std::string(key), member->second);
      }
    }
  }
  stub.emplace("body", saved_content_body());
  walk::release(std::move(row.item));
  row.item = json::Value(std::move(stub));
  row.detail_available = true;
  return row;
}

bool is_turn(const HistoryItem& row) {
  const json::Value* kind = row.item.find("kind");
  const std::string* text = kind ? kind->if_string() : nullptr;
  return text && *text == "turn";
}

}  // namespace

support::Expected<HistoryPage, std::string> page_from_rows(
    std::string session_id, std::uint64_t snapshot_seq, std::uint64_t before_seq,
    std::vector<HistoryItem> rows, std::vector<HistoryItem> control_items, std::size_t turn_limit) {
  HistoryPage page;
  page.session_id = std::move(session_id);
  page.snapshot_seq = snapshot_seq;
  page.control_items = std::move(control_items);

  std::string scratch;
  const auto base = page_size(page, kPageBytes - kCursorRoom, scratch);
  if (!base) {
    for (HistoryItem& row : rows) walk::release(std::move(row.item));
    return support::unexpected(std::string(kPageBudgetExceeded));
  }

  std::size_t running = *base + kCursorRoom;
  std::size_t turns = 0;
  std::uint64_t oldest = before_seq;
  bool stopped = false;
  for (HistoryItem& row : rows) {
    if (row.first_seq >= before_seq || row.last_seq > snapshot_seq) continue;
    if (page.items.size() >= kPageItems) {
      stopped = true;
      break;
    }
    // The row and its separating comma must fit what is left of the budget.
    const std::size_t room = running < kPageBytes ? kPageBytes - running : 0;
    auto n = room > 0 ? row_size(row, room - 1, scratch) : std::nullopt;
    if (!n) {
      if (!page.items.empty()) {
        stopped = true;
        break;
      }
      // A first row that no page could hold would stop every page at the same bound: it goes
      // on as a stub, over the budget if need be, so that the cursor moves past it.
      row = stub_of(std::move(row));
      n = row_size(row, walk::kNoLimit, scratch);
    }
    running += *n + 1;
    if (turns >= turn_limit) {
      stopped = true;
      break;
    }
    oldest = row.first_seq;
    if (is_turn(row)) ++turns;
    page.items.push_back(std::move(row));
  }
  for (HistoryItem& row : rows) walk::release(std::move(row.item));

  if (stopped) page.before = HistoryCursor{page.session_id, page.snapshot_seq, oldest};
  std::reverse(page.items.begin(), page.items.end());
  return page;
}

}  // namespace agent_protocol_core::history
