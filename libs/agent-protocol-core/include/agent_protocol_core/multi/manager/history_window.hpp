// The stretch of one session's history that a client holds: the items of the pages it fetched,
// each once in its newest known version, in history order, grown backwards page by page.
//
// The window stays bounded (kWindowItems items, kWindowBytes of compact item JSON) by dropping
// items at the end away from the growth, but never a running turn or a pending approval or
// question, which the user must always see: a window made only of those may stay over its
// limits. A plain value: no locks, no input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_core/history/records.hpp"
#include "support/expected.hpp"

namespace agent_protocol_core::multi::manager {

using history::HistoryCursor;
using history::HistoryItem;
using history::HistoryPage;

inline constexpr std::size_t kWindowItems = 1000;
inline constexpr std::size_t kWindowBytes = 8 * 1048576;

inline constexpr std::string_view kOtherSnapshot = "history page belongs to another snapshot";
inline constexpr std::string_view kNotPreceding =
    "history page does not precede the requested boundary";
inline constexpr std::string_view kInvalidHistoryItem = "invalid history item";

// A running turn, or an approval or question still pending (exact, case-sensitive texts).
bool is_protected(const HistoryItem& item);

// The length of the item's record as a page writes it (compact JSON); 0 when it cannot be
// written.
std::size_t item_size(const HistoryItem& item);

struct HistoryWindow {
  std::string session_id;
  // Ascending first_seq; equal first_seq in byte order of the item ids; each id once.
  std::vector<HistoryItem> items;
  // The next older page to ask for; none when nothing older remains.
  std::optional<HistoryCursor> before;
  // Every page merged must belong to this snapshot.
  std::uint64_t snapshot_seq = 0;
  // Set once an item at the newest end was dropped: the window no longer reaches the newest
  // item of its snapshot. Never cleared.
  bool has_newer = false;

  // A window holding the page (a first page, merged with `older` false), or the merge's error.
  static support::Expected<HistoryWindow, std::string> install(HistoryPage page);

  // Merges a page: `older` when it was fetched with `before` and extends the window backwards,
  // otherwise a first page. Each item id keeps the version with the highest last_seq (a tie
  // keeps the one held). On error the window is exactly as it was.
  support::Expected<void, std::string> merge(HistoryPage page, bool older);

  // Brings the window within its limits, dropping unprotected items from the newest end
  // (`newest_end`, after growing backwards) or from the oldest. The last step of merge.
  void trim(bool newest_end);

  bool operator==(const HistoryWindow&) const = default;
};

}  // namespace agent_protocol_core::multi::manager
