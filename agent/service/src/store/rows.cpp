/*
 * Turns SQLite rows into events, strings and sequence numbers for the store's queries. The list
 * readers step a statement to its end and stop at the first failure.
 */
#include "store/rows.hpp"

#include <charconv>
#include <utility>

namespace orbivel_agent::store::rows {

// The offsets follow ORBIVEL_STORE_EVENT_COLUMNS, so a change to its order must be made here too.
// Columns selected after the payload do no harm: events_to_replay adds one at index 6.
StoreResult<Event> event(const sqlite::Row& row, int first) {
  Event event;
  auto session_id = row.text(first);
  SUPPORT_RETURN_IF_ERROR(session_id);
  auto seq = row.u64(first + 1);
  SUPPORT_RETURN_IF_ERROR(seq);
  auto event_id = row.text(first + 2);
  SUPPORT_RETURN_IF_ERROR(event_id);
  auto kind = row.text(first + 3);
  SUPPORT_RETURN_IF_ERROR(kind);
  auto command_id = row.optional_text(first + 4);
  SUPPORT_RETURN_IF_ERROR(command_id);
  auto payload = row.bytes(first + 5);
  SUPPORT_RETURN_IF_ERROR(payload);
  event.session_id = std::move(*session_id);
  event.seq = *seq;
  event.event_id = std::move(*event_id);
  event.kind = std::move(*kind);
  event.command_id = std::move(*command_id);
  event.payload = std::move(*payload);
  return event;
}

StoreResult<std::vector<Event>> events(sqlite::Statement& statement, std::size_t expected) {
  std::vector<Event> out;
  out.reserve(expected);
  for (;;) {
    auto stepped = statement.step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) return out;
    auto next = event(statement.row());
    SUPPORT_RETURN_IF_ERROR(next);
    out.push_back(std::move(*next));
  }
}

StoreResult<std::vector<std::string>> texts(sqlite::Statement& statement) {
  std::vector<std::string> out;
  for (;;) {
    auto stepped = statement.step();
    SUPPORT_RETURN_IF_ERROR(stepped);
    if (!*stepped) return out;
    auto text = statement.row().text(0);
    SUPPORT_RETURN_IF_ERROR(text);
    out.push_back(std::move(*text));
  }
}

std::optional<std::uint64_t> outcome_seq(std::string_view outcome) {
  // from_chars accepts no plus sign, so one is removed first: "+42" gives 42, while "+" and "++42"
  // give none.
  if (!outcome.empty() && outcome.front() == '+') outcome.remove_prefix(1);
  if (outcome.empty()) return std::nullopt;
  std::uint64_t seq = 0;
  const char* end = outcome.data() + outcome.size();
  auto [stop, error] = std::from_chars(outcome.data(), end, seq);
  // Parsing must reach the end of the text, so "42x" is refused and not read as 42.
  if (error != std::errc() || stop != end) return std::nullopt;
  return seq;
}

}  // namespace orbivel_agent::store::rows
