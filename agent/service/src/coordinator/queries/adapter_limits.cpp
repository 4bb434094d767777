// "adapter.limits": the user's account limits with a provider, as its adapter reports them.
#include <algorithm>
#include <array>

#include "adapter_protocol/wire.hpp"
#include "agent_protocol_core/protocol/error.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"
#include "replies.hpp"
#include "support/async/timeout.hpp"
#include "support/crypto/random.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace asio = boost::asio;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using agent_protocol_core::protocol::error::rejected;
using Limits = support::Expected<json::Value, Error>;

// Only these adapters can report limits; asking any other would start a process for nothing.
constexpr std::array<std::string_view, 3> kReportingAdapters = {"codex", "claude-code",
                                                                "antigravity"};

// Every failed check or step of the query ends in this one reply, so the client is not told which
// it was.
Envelope unavailable(const Query& query) {
  return query_reply(query, rpc::ReplyStatus::Rejected, {},
                     rejected("adapter.limits_unavailable", "Account limits are unavailable."));
}

Envelope answered(const Query& query, const json::Value& result) {
  // Objects keep their keys in byte order, so the adapter's own order is not passed on.
  std::string payload;
  if (!json::write(result, payload)) return unavailable(query);
  return query_reply(query, rpc::ReplyStatus::Ok, std::move(payload));
}

asio::awaitable<Limits> ask_limits(std::shared_ptr<harness::SharedBridge> bridge) {
  // The handshake comes first because its result carries the capabilities checked next.
  auto handshake = co_await bridge->initialize(std::string(adapter_protocol::wire::kClientSession),
                                               std::string(adapter_protocol::wire::kClientVersion));
  SUPPORT_CO_RETURN_IF_ERROR(handshake);
  // An adapter without the capability is a successful answer, not an error: the client gets the
  // same "supported": false as for an adapter that is not in the list.
  if (!(*handshake)->has_capability(adapter_protocol::wire::capability::kAccountLimits)) {
    co_return json::Value(json::Object{{"supported", false}});
  }
  auto reply = co_await bridge->client()->request("account_limits", json::Object{});
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  co_return json::Value(json::Object{{"limits", std::move(*reply)}, {"supported", true}});
}

// A silent adapter must not hold the adapter gate: the question gets `limit` in all.
asio::awaitable<Limits> ask_limits_within(std::shared_ptr<harness::SharedBridge> bridge,
                                          std::chrono::steady_clock::duration limit) {
  // Two results are nested here: the outer one is empty when the time ran out, the inner one
  // carries the adapter's own answer or error. The limit covers the handshake and the request
  // together.
  auto answer = co_await support::async::with_timeout(ask_limits(std::move(bridge)), limit);
  if (!answer) co_return support::unexpected(std::string("account limits timed out"));
  co_return std::move(*answer);
}

}  // namespace

Envelope AgentCoordinator::adapter_limits_query(std::string_view connection_key,
                                                const Query& query) {
  if (!hub_->is_authenticated(connection_key)) return unavailable(query);
  auto payload = json::parse(query.payload);
  if (!payload) return unavailable(query);
  const json::Value* id = payload->find("id");
  const std::string* adapter_id = id != nullptr ? id->if_string() : nullptr;
  // An id that is missing, not a string, empty or too long is refused before it is used for any
  // lookup.
  if (adapter_id == nullptr || adapter_id->empty() || adapter_id->size() > kMaxAdapterIdBytes) {
    return unavailable(query);
  }
  if (std::find(kReportingAdapters.begin(), kReportingAdapters.end(), *adapter_id) ==
      kReportingAdapters.end()) {
    return answered(query, json::Object{{"supported", false}});
  }

  // Held until the reply is built, so the adapter stays as it is while it is being asked.
  auto gate = adapter_gate_.read();
  auto uuid = support::crypto::random_uuid();
  if (!uuid) return unavailable(query);
  // A fresh owner name for each query keeps the holds of simultaneous queries apart: when one
  // ends, its release leaves the other's hold on the same process in place.
  const std::string owner = "limits-" + uuid->to_string();
  auto provider = provider_bridge(*adapter_id, harness::RuntimeOwner::operation(owner));
  if (!provider) return unavailable(query);
  const auto limit = settings_.limits_limit;
  // The calling thread waits here for the answer, which is why the lambda may refer to locals of
  // this method.
  auto limits =
      auth_wait(adapter_work(), [&] { return ask_limits_within(provider->bridge, limit); });
  // Released before the result is looked at, so that an error or a timeout gives the process back
  // too; a hold left behind would keep it from counting as idle.
  pool_.release_operation(provider->key, owner);
  if (!limits) return unavailable(query);
  return answered(query, *limits);
}

}  // namespace orbivel_agent::coordinator
