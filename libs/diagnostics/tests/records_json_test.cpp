/*
 * Pins the exact JSON text of the diagnostics records. Each test fills records by hand, turns them
 * into text through one shared helper and compares the whole string, so member order, enum
 * spellings, defaults and omitted members all count. Renaming or reordering a member, or changing
 * a default, shows up here as a failed comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/records_json.hpp"

namespace diagnostics {
namespace {

template <typename Record>
std::string json_of(const Record& record) {
  return support::json::write_text(record);
}

TEST(RecordsJson, MembersInOrderAndAbsentOptionalsLeftOut) {
  Event full;
  full.seq = 7;
  full.at = "2026-12-14T07:12:56.123Z";
  full.kind = EventKind::BridgeRequestFailed;
  full.session_id = "s1";
  full.turn_id = "t1";
  full.request_id = "r1";
  full.diagnostic_id = "diagnostic-3";
  full.parent_request_id = "r0";
  full.state = State::Failed;
  full.failure_code = FailureCode::BridgeDisconnected;
  full.duration_ms = 12;
  // Adjacent raw literals join into one string, so the comma ending a piece is part of the
  // expected text and no whitespace comes between members.
  EXPECT_EQ(json_of(full),
            R"({"seq":7,"at":"2026-12-14T07:12:56.123Z","kind":"bridge_request_failed",)"
            R"("session_id":"s1","turn_id":"t1","request_id":"r1","diagnostic_id":"diagnostic-3",)"
            R"("parent_request_id":"r0","state":"failed","failure_code":"bridge_disconnected",)"
            R"("duration_ms":12})");

  // Only three members are set; the other eight must vanish from the text rather than appear as
  // null.
  Event bare;
  bare.seq = 1;
  bare.at = "1970-01-01T00:00:00.000Z";
  bare.kind = EventKind::DiagnosticEventsDropped;
  EXPECT_EQ(json_of(bare),
            R"({"seq":1,"at":"1970-01-01T00:00:00.000Z","kind":"diagnostic_events_dropped"})");
}

TEST(RecordsJson, QueryResultsNestTheirRecords) {
  Snapshot snapshot;
  SessionRecord session;
  session.session_id = "s1";
  session.state = State::WaitingForProvider;
  session.adapter = Component::AdapterClaudeCode;
  // Times are plain strings written as given, so one letter is enough here.
  session.updated_at = "u";
  snapshot.sessions.push_back(session);
  OperationRecord operation;
  operation.diagnostic_id = "diagnostic-1";
  operation.session_id = "s1";
  operation.provider_session_id = "p1";
  operation.request_id = "r1";
  operation.state = State::Writing;
  operation.created_at = "c";
  operation.age_ms = 5;
  snapshot.operations.push_back(operation);
  // age_ms stays unset, yet the text must hold "age_ms":0: a plain number is written even at its
  // default, unlike an absent optional.
  ApprovalRecord approval;
  approval.diagnostic_id = "diagnostic-2";
  approval.session_id = "s1";
  approval.approval_id = "a1";
  approval.kind = ApprovalKind::ToolExecution;
  approval.created_at = "c";
  snapshot.approvals.push_back(approval);
  // One session, one operation and one approval make 3.
  snapshot.included_records = 3;
  snapshot.total_records = 3;
  // The recorder part is never filled in, so its expected values, event_capacity 10000 included,
  // are the defaults.
  EXPECT_EQ(json_of(snapshot),
            R"({"sessions":[{"session_id":"s1","state":"waiting_for_provider",)"
            R"("adapter":"adapter-claude-code","updated_at":"u"}],)"
            R"("operations":[{"diagnostic_id":"diagnostic-1","session_id":"s1",)"
            R"("provider_session_id":"p1","request_id":"r1","state":"writing","created_at":"c",)"
            R"("age_ms":5}],"approvals":[{"diagnostic_id":"diagnostic-2","session_id":"s1",)"
            R"("approval_id":"a1","kind":"tool_execution","created_at":"c","age_ms":0}],)"
            R"("truncated":false,"included_records":3,"total_records":3,"recorder":)"
            R"({"event_capacity":10000,"event_occupancy":0,"dropped_events":0,"session_count":0,)"
            R"("pending_operation_count":0,"pending_approval_count":0}})");

  Targets targets;
  // Filled by position: reordering the struct's members would break this initializer or change its
  // meaning.
  targets.targets.push_back(
      {"adapter-1", Component::AdapterCursor, "http://127.0.0.1:1/debug/v1", State::Ready, "t"});
  EXPECT_EQ(json_of(targets),
            R"({"targets":[{"target_id":"adapter-1","component":"adapter-cursor",)"
            R"("base_url":"http://127.0.0.1:1/debug/v1","state":"ready","last_seen_at":"t"}],)"
            R"("truncated":false})");

  // An empty list is written as [], and zeros and false stay in the text.
  Events events;
  events.next_after = 4;
  EXPECT_EQ(json_of(events),
            R"({"events":[],"next_after":4,"oldest_available":0,"latest_available":0,)"
            R"("gap":false,"truncated":false})");
  // Here approvals come before operations, the reverse of Snapshot.
  Pending pending;
  EXPECT_EQ(json_of(pending), R"({"approvals":[],"operations":[],"truncated":false})");
}

}  // namespace
}  // namespace diagnostics
