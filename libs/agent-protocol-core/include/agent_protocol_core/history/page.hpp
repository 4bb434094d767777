// Building one history page from the candidate rows the session store read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent_protocol_core/history/records.hpp"
#include "support/expected.hpp"

namespace agent_protocol_core::history {

// What the session store passes: the bound of a first page (the largest signed 64-bit value),
// the turn limits of a first page and of a page asked with a cursor, and how many candidate
// rows it reads (one more than a page holds, so that a full page knows an older item remains).
inline constexpr std::uint64_t kFirstPageBound = 9223372036854775807ULL;
inline constexpr std::size_t kFirstPageTurnLimit = 10;
inline constexpr std::size_t kCursorPageTurnLimit = 20;
inline constexpr std::size_t kCandidateRows = 201;

// A page holds at most this many items and this many bytes of compact JSON, of which
// kCursorRoom are kept for the cursor.
inline constexpr std::size_t kPageItems = 200;
inline constexpr std::size_t kPageBytes = 1048576;
inline constexpr std::size_t kCursorRoom = 512;

inline constexpr std::string_view kPageBudgetExceeded =
    "pending session state exceeds history page budget";

// The page of `rows` (previewed items, newest first) below `before_seq` as of `snapshot_seq`,
// with `control_items` placed unchanged. Rows at or above the bound or newer than the snapshot
// are skipped; the page ends at the first row that would break the item count, the byte
// budget or the turn limit, and then carries a cursor at the oldest item placed.
//
// A page always makes progress: when the first eligible row alone does not fit the budget, it
// is placed as a stub (its "id", "kind" and "status", the saved-content note as body, detail
// available), so that following the cursor never returns the same page again.
//
// Fails with kPageBudgetExceeded when the control items alone leave no room for a page.
support::Expected<HistoryPage, std::string> page_from_rows(
    std::string session_id, std::uint64_t snapshot_seq, std::uint64_t before_seq,
    std::vector<HistoryItem> rows, std::vector<HistoryItem> control_items, std::size_t turn_limit);

}  // namespace agent_protocol_core::history
