// The JSON forms of the recorder's records and query results: compact objects with members in
// declaration order; optional members left out when absent (never written as null).
#pragma once

#include "diagnostics/records.hpp"
#include "support/json/write.hpp"

namespace diagnostics {

void write_json(support::json::TextWriter& out, const Event& event);
void write_json(support::json::TextWriter& out, const SessionRecord& record);
void write_json(support::json::TextWriter& out, const OperationRecord& record);
void write_json(support::json::TextWriter& out, const ApprovalRecord& record);
void write_json(support::json::TextWriter& out, const TargetRecord& record);
void write_json(support::json::TextWriter& out, const RecorderStats& stats);
void write_json(support::json::TextWriter& out, const Events& events);
void write_json(support::json::TextWriter& out, const Pending& pending);
void write_json(support::json::TextWriter& out, const Targets& targets);
void write_json(support::json::TextWriter& out, const Snapshot& snapshot);

}  // namespace diagnostics
