// The queries the coordinator answers itself, and the shutdown gate around a device's request.
#include "agent_protocol_core/protocol/error.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"
#include "coordinator/error_reply.hpp"
#include "coordinator/filesystem.hpp"
#include "replies.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace rpc = agent_protocol_contracts::rpc;
namespace json = support::json;

}  // namespace

// Runs `work` with the read side of the shutdown gate held until it returns, so whoever takes the
// write side cannot slip in between the check and the work. An empty result means `work` was not
// run.
std::optional<Envelope> AgentCoordinator::while_open(const std::function<Envelope()>& work) {
  auto gate = shutdown_gate_.read();
  // A device that asks during shutdown gets no answer at all.
  if (shutting_down()) return std::nullopt;
  return work();
}

Envelope AgentCoordinator::adapters_list_query(const Query& query) {
  const auto adapters = list_adapters();
  return query_reply(query, rpc::ReplyStatus::Ok,
                     agent_protocol_contracts::discovery::write_adapter_list(adapters));
}

Envelope AgentCoordinator::sessions_list_query(const Query& query) {
  json::Array ids;
  {
    // Only the ids are copied under the lock; the JSON text is written after it is released. The
    // ids come in the map's own order, which is unspecified, and no sessions gives an empty array.
    support::MutexLock lock(sessions_mutex_);
    for (const auto& [id, entry] : sessions_) ids.emplace_back(id);
  }
  return query_reply(query, rpc::ReplyStatus::Ok, json::to_text(json::Value(std::move(ids))));
}

Envelope AgentCoordinator::workspaces_list_query(const Query& query) {
  return query_reply(query, rpc::ReplyStatus::Ok, write_workspace_list(list_workspaces()));
}

Envelope AgentCoordinator::adapter_catalog_query(const Query& query) {
  return query_reply(query, rpc::ReplyStatus::Ok, adapter_catalog());
}

// Builds the catalog in two steps: a snapshot of the managed adapters, or a fixed document with no
// entries when there is no manager, then session counts added to each entry that is an object. The
// first lock is released before the sessions lock is taken, so the two are not held together here.
std::string AgentCoordinator::adapter_catalog() {
  json::Value document;
  {
    support::ReaderLock lock(managed_mutex_);
    if (managed_adapters_) {
      document = managed_adapters_->snapshot();
    } else {
      document = json::Object{
          {"agent_support", json::Object{{"minimum_version", nullptr}, {"status", "supported"}}},
          {"entries", json::Array{}},
          {"host", "linux-x64"},
          {"refresh", nullptr}};
    }
  }
  if (auto* object = document.if_object()) {
    json::Value& entries = (*object)["entries"];
    if (auto* list = entries.if_array()) {
      support::MutexLock lock(sessions_mutex_);
      for (auto& element : *list) {
        auto* fields = element.if_object();
        if (fields == nullptr) continue;
        const auto id_value = fields->find("id");
        const std::string* id = id_value != fields->end() ? id_value->second.if_string() : nullptr;
        const std::string adapter = id ? *id : std::string();
        std::uint64_t loaded = 0;
        std::uint64_t active = 0;
        for (const auto& [session, entry] : sessions_) {
          if (entry.key.provider != adapter) continue;
          ++loaded;
          // `active` is a subset of `loaded`: three sessions of this adapter with one not idle
          // give active 1 and loaded 3. Unloading an adapter's sessions applies the same idle test
          // and is refused while one is busy.
          if (!entry.runtime->idle_for(std::chrono::steady_clock::duration::zero())) ++active;
        }
        fields->insert_or_assign("sessions", json::Object{{"active", active}, {"loaded", loaded}});
      }
    }
  }
  std::string payload;
  // A failed write may leave partial text behind, so it is dropped rather than returned as broken
  // JSON.
  if (!json::write(document, payload)) payload.clear();
  return payload;
}

Envelope AgentCoordinator::on_filesystem_query(const Query& query) {
  // On failure both the status and the error of the reply are derived from the one listing error,
  // and the payload stays empty.
  auto listing = filesystem::list_directory(query.payload);
  if (!listing) {
    return query_reply(query, reply_status(listing.error()), {}, reply_error(listing.error()));
  }
  return query_reply(query, rpc::ReplyStatus::Ok, std::move(*listing));
}

}  // namespace orbivel_agent::coordinator
