/*
 * Turns the rows of prepared statements into events and strings. The list readers step a statement
 * to its end and expect its parameters to be bound already. The first failed step or column read
 * ends the list with that error, and the rows gathered so far are dropped.
 */
#include "store/rows.hpp"

#include <utility>

namespace orbivel_agent::store::rows {

// Reads six neighbouring columns by position, so the SELECT list must keep this order. With first
// = 2, session_id comes from column 2 and payload from column 7, which lets a query put other
// columns in front.
StoreResult<Event> event(const sqlite::Row& row, int first) {
  Event event;
  auto session_id = row.text(first);
  if (!session_id) return support::unexpected(std::move(session_id).error());
  auto seq = row.u64(first + 1);
  if (!seq) return support::unexpected(std::move(seq).error());
  auto event_id = row.text(first + 2);
  if (!event_id) return support::unexpected(std::move(event_id).error());
  auto kind = row.text(first + 3);
  if (!kind) return support::unexpected(std::move(kind).error());
  // The one column here that may be NULL, for events that were not caused by a command.
  auto command_id = row.optional_text(first + 4);
  if (!command_id) return support::unexpected(std::move(command_id).error());
  auto payload = row.bytes(first + 5);
  if (!payload) return support::unexpected(std::move(payload).error());
  event.session_id = std::move(*session_id);
  event.seq = *seq;
  event.event_id = std::move(*event_id);
  event.kind = std::move(*kind);
  event.command_id = std::move(*command_id);
  event.payload = std::move(*payload);
  return event;
}

StoreResult<std::vector<Event>> events(sqlite::Statement& statement) {
  std::vector<Event> out;
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return support::unexpected(std::move(stepped).error());
    // A step that yields no row is the normal end, so a query without matches gives an empty list.
    if (!*stepped) return out;
    auto next = event(statement.row());
    if (!next) return support::unexpected(std::move(next).error());
    out.push_back(std::move(*next));
  }
}

StoreResult<std::vector<std::string>> texts(sqlite::Statement& statement) {
  std::vector<std::string> out;
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return support::unexpected(std::move(stepped).error());
    if (!*stepped) return out;
    auto text = statement.row().text(0);
    if (!text) return support::unexpected(std::move(text).error());
    out.push_back(std::move(*text));
  }
}

}  // namespace orbivel_agent::store::rows
