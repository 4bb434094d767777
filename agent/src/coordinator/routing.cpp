// Which envelopes of a connection the coordinator serves, and the queries it answers itself.
#include "agent_protocol_contracts/rpc/methods.hpp"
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
namespace methods = agent_protocol_contracts::rpc::methods;
namespace json = support::json;

constexpr std::string_view kSignInPrefix = "adapter.auth.";

// Moves the envelope in; an initializer list would have to copy it.
std::vector<Envelope> one(Envelope envelope) {
  std::vector<Envelope> replies;
  replies.push_back(std::move(envelope));
  return replies;
}

}  // namespace

// The result has three meanings: no value leaves the envelope to the hub, an empty list means it
// was taken but gets no answer, and a filled list holds the reply.
std::optional<std::vector<Envelope>> AgentCoordinator::handle_agent_connection(
    std::string_view connection_key, std::uint64_t connection_number,
    const std::optional<Body>& body) {
  // Held until the return, so it spans the shutdown check and the work of answering.
  auto gate = shutdown_gate_.read();
  const auto* command = body ? std::get_if<rpc::AgentCommand>(&*body) : nullptr;
  const auto* query = body ? std::get_if<rpc::Query>(&*body) : nullptr;
  // A device that asks during shutdown gets no answer at all.
  if (shutting_down()) {
    if (command != nullptr || query != nullptr) return std::vector<Envelope>{};
    return std::nullopt;
  }
  // Agent commands are served without a look at the method table; the table sorts queries alone.
  if (command != nullptr) return one(on_agent_command(connection_key, *command));
  // The queries the method table gives to the hub, and those it does not know, are the hub's.
  const auto* entry = query ? methods::find(methods::Kind::query, query->method) : nullptr;
  // Also true for a missing body and for bodies that are neither a command nor a query, since
  // `entry` is then null.
  if (entry == nullptr || entry->owner == methods::Owner::hub) return std::nullopt;

  const std::string& method = query->method;
  if (method == "filesystem.list_directory") return one(on_filesystem_query(*query));
  if (method == "adapter.models") return one(adapter_models_query(connection_key, *query));
  if (method == "adapter.limits") return one(adapter_limits_query(connection_key, *query));
  // These names are tested before the owner, so their handlers are chosen whatever owner outside
  // the hub the table gives them.
  if (method.starts_with(kSignInPrefix)) {
    return one(authentication_query(connection_key, connection_number, *query));
  }
  if (entry->owner == methods::Owner::runtime || method == "harness.selection") {
    return one(on_harness_query(*query));
  }
  return one(on_control_query(*query));
}

// Takes its arguments by value because the coroutine may be suspended after the caller's strings
// are gone. The lambda can borrow them, as the frame lives until the blocking call has returned.
boost::asio::awaitable<std::optional<std::vector<Envelope>>>
AgentCoordinator::handle_agent_connection_async(std::string connection_key,
                                                std::uint64_t connection_number,
                                                std::optional<Body> body) {
  co_return co_await run_blocking(executors_.blocking, [&] {
    return handle_agent_connection(connection_key, connection_number, body);
  });
}

// Answers from the coordinator's own state. A method that the routing sends here but no branch
// knows is answered as Unsupported.
Envelope AgentCoordinator::on_control_query(const Query& query) {
  std::string payload;
  if (query.method == "adapters.list") {
    const auto adapters = list_adapters();
    payload = agent_protocol_contracts::discovery::write_adapter_list(adapters);
  } else if (query.method == "sessions.list") {
    json::Array ids;
    {
      // The ids are copied under the lock and turned into text after it is released.
      support::MutexLock lock(sessions_mutex_);
      for (const auto& [id, entry] : sessions_) ids.emplace_back(id);
    }
    payload = json::to_text(json::Value(std::move(ids)));
  } else if (query.method == "workspaces.list") {
    payload = write_workspace_list(list_workspaces());
  } else if (query.method == "adapter.catalog") {
    payload = adapter_catalog();
  } else {
    return query_reply(query, rpc::ReplyStatus::Unsupported);
  }
  return query_reply(query, rpc::ReplyStatus::Ok, std::move(payload));
}

// Takes the adapter document first and then adds session counts to it. The managed lock is
// released before the sessions lock is taken, so the two are not held together here.
std::string AgentCoordinator::adapter_catalog() {
  json::Value document;
  {
    support::ReaderLock lock(managed_mutex_);
    if (managed_adapters_) {
      document = managed_adapters_->snapshot();
    } else {
      // Without managed adapters the document has the same outer shape but no entries, so the
      // counting below has nothing to visit.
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
        // An element that is no object is left as it stands and gets no counts.
        if (fields == nullptr) continue;
        const auto id_value = fields->find("id");
        const std::string* id = id_value != fields->end() ? id_value->second.if_string() : nullptr;
        const std::string adapter = id ? *id : std::string();
        std::uint64_t loaded = 0;
        std::uint64_t active = 0;
        for (const auto& [session, entry] : sessions_) {
          if (entry.key.provider != adapter) continue;
          ++loaded;
          // With a zero limit, the time since the last activity plays no part. Of three loaded
          // sessions, two idle and one in a turn, the entry gets loaded 3 and active 1.
          if (!entry.runtime->idle_for(std::chrono::steady_clock::duration::zero())) ++active;
        }
        fields->insert_or_assign("sessions", json::Object{{"active", active}, {"loaded", loaded}});
      }
    }
  }
  std::string payload;
  // A failed write may leave part of the text behind; clearing it keeps half a document out of the
  // reply.
  if (!json::write(document, payload)) payload.clear();
  return payload;
}

// The same listing error supplies both the reply's status and its error body; a good listing is
// moved into the payload unchanged.
Envelope AgentCoordinator::on_filesystem_query(const Query& query) {
  auto listing = filesystem::list_directory(query.payload);
  if (!listing) {
    return query_reply(query, reply_status(listing.error()), {}, reply_error(listing.error()));
  }
  return query_reply(query, rpc::ReplyStatus::Ok, std::move(*listing));
}

}  // namespace orbivel_agent::coordinator
