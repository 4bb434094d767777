// The three runtime queries, answered from the runtime's state and two store reads. A store
// failure answers as if nothing were stored; the adapter is never asked.
#include "harness/runtime/core.hpp"
#include "store/harness_sessions.hpp"
#include "store/permission_policy.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::harness::runtime {
namespace json = support::json;

namespace {

// An absent optional becomes JSON null, so its key still appears in the reply.
template <typename T>
void write_or_null(json::TextWriter& w, const std::optional<T>& value) {
  if (value) {
    json::write(*value, w);
  } else {
    w.null();
  }
}

// Keeps the vector's order; no modes gives an empty array, not null.
void write_modes(json::TextWriter& w, const std::vector<caps::PermissionModeDescriptor>& modes) {
  w.begin_array();
  for (const auto& m : modes) json::write(m, w);
  w.end_array();
}

// Trades the whole text for an empty object when the writer reports a failure, so half a record
// never reaches the reply.
std::string finished(std::string text, const json::TextWriter& w) {
  return w.ok() ? text : std::string("{}");
}

}  // namespace

// The status is set to Ok up front and no branch changes it: failures show only as null fields or
// an empty object in the payload. Any method other than info and models takes the last branch.
rpc::QueryReply RuntimeCore::handle_query(RuntimeQuery method, rpc::Query query) {
  rpc::QueryReply reply;
  reply.request_id = std::move(query.request_id);
  reply.status = rpc::ReplyStatus::Ok;
  // Two layers collapse into one here: a failed read and a session with no stored policy both give
  // nullopt, which is written as null.
  auto policy = [this] {
    auto row = store::permission_policy(store, session_id);
    return row ? *row : std::nullopt;
  };

  if (method == RuntimeQuery::info) {
    // Works on a copy, so the store reads and the writing below do not hold the info lock.
    const RuntimeInfo snapshot = info.copy();
    const auto stored_policy = policy();
    auto row = store::load_harness_session(store, session_id);
    // The first test is for a failed read, the second for a session without a row.
    const std::optional<std::string> active = row && *row ? (*row)->active_turn_id : std::nullopt;
    std::string text;
    text.reserve(128);
    json::TextWriter w(text);
    w.begin_object();
    w.key("adapter");
    write_or_null(w, snapshot.adapter);
    w.key("capabilities");
    json::write(snapshot.capabilities, w);
    w.key("attachmentCapabilities");
    write_or_null(w, snapshot.attachment_capabilities);
    w.key("permissionModes");
    write_modes(w, snapshot.permission_modes);
    w.key("permissionPolicy");
    write_or_null(w, stored_policy);
    w.key("health");
    w.string(snapshot.health);
    w.key("defaultWorkspace");
    w.string(config.default_workspace);
    w.key("activeTurnId");
    write_or_null(w, active);
    w.end_object();
    reply.payload = finished(std::move(text), w);
  } else if (method == RuntimeQuery::models) {
    reply.payload = json::write_text(models.copy());
  } else {
    // The lock lives only until the end of this statement, so it is released before the store
    // read.
    const auto modes = info.lock()->permission_modes;
    const auto stored_policy = policy();
    std::string text;
    json::TextWriter w(text);
    w.begin_object();
    w.key("policy");
    write_or_null(w, stored_policy);
    w.key("supportedModes");
    write_modes(w, modes);
    w.end_object();
    reply.payload = finished(std::move(text), w);
  }
  return reply;
}

}  // namespace orbivel_agent::harness::runtime
