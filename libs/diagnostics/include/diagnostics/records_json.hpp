// The JSON forms of the recorder's records and query results, as record tables: compact
// objects with members in declaration order; optional members left out when absent (never
// written as null). Write them with support::json::write or write_text.
#pragma once

#include "diagnostics/kinds.hpp"
#include "diagnostics/records.hpp"
#include "support/json/record.hpp"

namespace diagnostics {

const support::json::RecordSpec<Event>& json_record(const Event*);
const support::json::RecordSpec<SessionRecord>& json_record(const SessionRecord*);
const support::json::RecordSpec<OperationRecord>& json_record(const OperationRecord*);
const support::json::RecordSpec<ApprovalRecord>& json_record(const ApprovalRecord*);
const support::json::RecordSpec<TargetRecord>& json_record(const TargetRecord*);
const support::json::RecordSpec<RecorderStats>& json_record(const RecorderStats*);
const support::json::RecordSpec<Events>& json_record(const Events*);
const support::json::RecordSpec<Pending>& json_record(const Pending*);
const support::json::RecordSpec<Targets>& json_record(const Targets*);
const support::json::RecordSpec<Snapshot>& json_record(const Snapshot*);

}  // namespace diagnostics
