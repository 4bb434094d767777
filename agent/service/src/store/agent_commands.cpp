/*
 * Keeps the outcome of agent commands in SQLite, keyed by device and request identifiers together.
 * One function stores an outcome, one reads it back and one only asks whether it exists. All work
 * on the connection passed in and open no transaction here, so the caller decides what they are
 * grouped with.
 */
#include "store/agent_commands.hpp"

#include <utility>

#include "store/rows.hpp"

namespace orbivel_agent::store::agent_commands {

// An empty optional means no row for this pair; an error means the read itself failed. The outcome
// is read as bytes because insert() binds it as a blob.
StoreResult<std::optional<std::string>> outcome(sqlite::Connection& connection,
                                                std::string_view device_id,
                                                std::string_view request_id) {
  auto statement = connection.prepare(
      "SELECT outcome FROM agent_commands WHERE device_id = ?1 AND request_id = ?2");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, device_id).text(2, request_id);
  return rows::optional_row(*statement, [](const sqlite::Row& row) { return row.bytes(0); });
}

StoreResult<bool> recorded(sqlite::Connection& connection, std::string_view device_id,
                           std::string_view request_id) {
  auto statement = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM agent_commands WHERE device_id = ?1 AND request_id = ?2)");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, device_id).text(2, request_id);
  // SELECT EXISTS yields exactly one row, 0 or 1, so a missing record is false and not a missing
  // row.
  auto row = statement->single();
  SUPPORT_RETURN_IF_ERROR(row);
  return row->boolean(0);
}

StoreResult<void> insert(sqlite::Connection& connection, std::string_view device_id,
                         std::string_view request_id, std::string_view outcome) {
  auto statement = connection.prepare(
      "INSERT INTO agent_commands (device_id, request_id, outcome) VALUES (?1, ?2, ?3)");
  SUPPORT_RETURN_IF_ERROR(statement);
  statement->text(1, device_id).text(2, request_id).blob(3, outcome);
  return statement->run();
}

}  // namespace orbivel_agent::store::agent_commands
