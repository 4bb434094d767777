/*
 * Holds a bounded stretch of one session's history, built from pages that share a snapshot.
 * install seeds the window from a first page; merge folds in further ones by item id, sorts by
 * first sequence and ends with trim. Trimming takes the newest items after an older page and
 * otherwise the oldest, which can also move the cursor for loading earlier history. Running turns
 * and pending requests are kept whatever the limits say.
 */
#include "agent_protocol_core/multi/manager/history_window.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "support/json/write.hpp"

namespace agent_protocol_core::multi::manager {
namespace {

const std::string* item_id(const HistoryItem& item) {
  const support::json::Value* id = item.item.find("id");
  return id ? id->if_string() : nullptr;
}

bool is_valid(const HistoryItem& item) {
  const std::string* id = item_id(item);
  return id && !id->empty() && item.first_seq >= 1 && item.last_seq >= item.first_seq;
}

bool member_is(const support::json::Value& item, std::string_view key, std::string_view text) {
  const support::json::Value* member = item.find(key);
  const std::string* s = member ? member->if_string() : nullptr;
  return s && *s == text;
}

std::size_t item_size(const HistoryItem& item, std::string& scratch) {
  scratch.clear();
  support::json::TextWriter writer(scratch);
  history::json_write(item, writer);
  return writer.ok() ? scratch.size() : 0;
}

}  // namespace

bool is_protected(const HistoryItem& item) {
  if (member_is(item.item, "kind", "turn")) return member_is(item.item, "status", "running");
  if (member_is(item.item, "kind", "approval") || member_is(item.item, "kind", "question")) {
    return member_is(item.item, "status", "pending");
  }
  return false;
}

std::size_t item_size(const HistoryItem& item) {
  std::string scratch;
  return item_size(item, scratch);
}

support::Expected<HistoryWindow, std::string> HistoryWindow::install(HistoryPage page) {
  HistoryWindow window;
  // The identity is copied from the page first, because merge refuses a page whose session or
  // snapshot differs from the window's.
  window.session_id = page.session_id;
  window.snapshot_seq = page.snapshot_seq;
  auto merged = window.merge(std::move(page), false);
  SUPPORT_RETURN_IF_ERROR(merged);
  return window;
}

support::Expected<void, std::string> HistoryWindow::merge(HistoryPage page, bool older) {
  // Everything that can refuse the page is checked before the window is touched, so a refused
  // page leaves it exactly as it was without working on a copy of up to 8 MiB.
  if (page.session_id != session_id || page.snapshot_seq != snapshot_seq) {
    return support::unexpected(std::string(kOtherSnapshot));
  }
  if (older) {
    if (!before) return support::unexpected(std::string(kNotPreceding));
    for (const HistoryItem& item : page.items) {
      // The cursor is an exclusive upper bound: with before_seq 20, an item starting at 19 passes
      // and one starting at 20 refuses the whole page. Control items are not held to it.
      if (item.first_seq >= before->before_seq) {
        return support::unexpected(std::string(kNotPreceding));
      }
    }
  }
  for (const auto* list : {&page.items, &page.control_items}) {
    for (const HistoryItem& item : *list) {
      if (!is_valid(item)) return support::unexpected(std::string(kInvalidHistoryItem));
    }
  }

  std::map<std::string, HistoryItem, std::less<>> keyed;
  for (HistoryItem& held : items) {
    const std::string* id = item_id(held);
    std::string key = id ? *id : std::string();
    keyed.insert_or_assign(std::move(key), std::move(held));
  }
  for (auto* list : {&page.items, &page.control_items}) {
    for (HistoryItem& item : *list) {
      // Cannot be null: the validity pass has already required a non-empty string id.
      const std::string& id = *item_id(item);
      auto held = keyed.find(id);
      // The copy reaching further wins and a tie keeps the one held: against a held last_seq of 9,
      // an incoming 9 is skipped and a 10 replaces it.
      if (held != keyed.end() && held->second.last_seq >= item.last_seq) continue;
      std::string key = id;
      keyed.insert_or_assign(std::move(key), std::move(item));
    }
  }

  items.clear();
  items.reserve(keyed.size());
  for (auto& entry : keyed) items.push_back(std::move(entry.second));
  // The map yields id order, so items with equal first_seq stay ordered by id.
  std::stable_sort(items.begin(), items.end(), [](const HistoryItem& a, const HistoryItem& b) {
    return a.first_seq < b.first_seq;
  });

  // Set before trimming, since trim may replace this cursor when it drops the oldest items.
  before = std::move(page.before);
  trim(older);
  return {};
}

// Each item is serialized once to measure it, and the totals are then adjusted per drop. Because
// protected items are never dropped, a window can end above the limits.
void HistoryWindow::trim(bool newest_end) {
  if (items.empty()) return;
  const std::size_t n = items.size();
  std::vector<std::size_t> sizes(n);
  std::vector<bool> keep(n, true);
  std::size_t remaining = 0;
  std::size_t unprotected = 0;
  std::string scratch;
  for (std::size_t i = 0; i < n; ++i) {
    sizes[i] = item_size(items[i], scratch);
    remaining += sizes[i];
    if (!is_protected(items[i])) ++unprotected;
  }
  std::size_t count = n;
  auto over = [&] { return count > kWindowItems || remaining > kWindowBytes; };
  if (!over()) return;

  // Items are dropped one at a time from one end, skipping protected ones; a cursor walks
  // inwards so the whole trim is one pass however large a page was.
  std::size_t dropped = 0;
  if (newest_end) {
    std::size_t i = n;
    while (over() && i > 0) {
      --i;
      if (is_protected(items[i])) continue;
      keep[i] = false;
      --count;
      remaining -= std::min(remaining, sizes[i]);
      ++dropped;
      has_newer = true;
    }
  } else {
    std::optional<std::uint64_t> first_bound;  // the snapshot after the first drop
    std::optional<std::uint64_t> before_seq;
    std::size_t i = 0;
    while (over() && i < n) {
      if (is_protected(items[i])) {
        ++i;
        continue;
      }
      keep[i] = false;
      --count;
      remaining -= std::min(remaining, sizes[i]);
      ++dropped;
      ++i;
      if (dropped == unprotected) break;  // nothing left to drop or to put a cursor at
      // The snapshot can only be raised by the first drop's remainder: later remainders are
      // subsets of it.
      if (!first_bound) {
        std::uint64_t s = snapshot_seq;
        for (std::size_t j = 0; j < n; ++j) {
          if (keep[j]) s = std::max(s, items[j].last_seq);
        }
        first_bound = s;
      }
      // Fewer drops than unprotected items means one still lies at or after i, so next stays below
      // n. If items start at 1, 5 and 9 and the one at 5 is protected, dropping the first puts the
      // cursor at 9.
      std::size_t next = i;
      while (next < n && is_protected(items[next])) ++next;
      before_seq = items[next].first_seq;
    }
    if (before_seq) {
      // Window and cursor take the same snapshot, because merge compares a later page's snapshot
      // with the window's. A snapshot of 40 with a kept item ending at 43 becomes 43.
      snapshot_seq = *first_bound;
      before = HistoryCursor{session_id, snapshot_seq, *before_seq};
    }
  }
  if (dropped == 0) return;

  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (out != i) items[out] = std::move(items[i]);
    ++out;
  }
  items.resize(out);
}

}  // namespace agent_protocol_core::multi::manager
