// The "adapter.auth." queries: a provider's sign-in state read and changed by a device,
// each answered with the provider's snapshot as the asking connection may see it.
#include <variant>

#include "agent_protocol_contracts/adapter_auth.hpp"
#include "agent_protocol_core/protocol/error.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/bridging.hpp"
#include "replies.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace asio = boost::asio;
namespace rpc = agent_protocol_contracts::rpc;
namespace contracts = agent_protocol_contracts::authentication;
using agent_protocol_core::protocol::error::rejected;
using authentication::Endpoint;
using authentication::Owner;

// Handles one sign-in query from start to finish: the payload is parsed into a typed request, the
// provider's endpoint is found or made, one operation runs on it, and the new readiness is
// reported before the snapshot goes back. The adapter gate is held from just after parsing until
// the reply is built, while the provider's own lock covers only the endpoint lookup. A failure at
// any step returns at once as a rejected reply with the shared failure code, and the steps before
// it are not undone.
constexpr std::string_view kFailed = "adapter.authentication_failed";
constexpr std::string_view kUnauthenticated = "Authenticate to the Agent before managing adapters.";
constexpr std::string_view kUnsupported = "Unsupported authentication operation.";
constexpr std::string_view kInvalidRequest = "Invalid authentication request.";
constexpr std::string_view kInvalidIdentity = "Invalid adapter identity.";
constexpr std::string_view kResponseUnavailable = "Authentication response unavailable.";
constexpr std::string_view kSessionsBusy =
    "Wait for session setup and stop running turns before changing this adapter's credentials.";
constexpr std::string_view kCredentialCleanupFailed =
    "Native session cleanup failed. Retry before changing credentials.";

// The wrappers keep the variant's alternatives distinct: get and logout both carry an
// AdapterAuthId, and std::holds_alternative does not compile for a type listed twice.
struct GetRequest {
  contracts::AdapterAuthId params;
};
struct StartRequest {
  contracts::AdapterAuthStart params;
};
struct RespondRequest {
  contracts::AdapterAuthRespond params;
};
struct CancelRequest {
  contracts::AdapterAuthCancel params;
};
struct LogoutRequest {
  contracts::AdapterAuthId params;
};

// One parsed sign-in query.
struct AuthenticationRequest {
  std::variant<GetRequest, StartRequest, RespondRequest, CancelRequest, LogoutRequest> kind;

  static support::Expected<AuthenticationRequest, Error> parse(AgentCoordinator::SignIn operation,
                                                               const Query& query);

  // Works for each alternative because all their params have an id. The reference points into this
  // request, so it must not outlive it.
  const std::string& adapter_id() const {
    return std::visit([](const auto& r) -> const std::string& { return r.params.id; }, kind);
  }
  bool reads_only() const { return std::holds_alternative<GetRequest>(kind); }
  // Start and logout require the provider's sessions to be released first. Respond and cancel act
  // on a flow by its id and skip that step, though they still count as changes for the gate and
  // the model catalogs.
  bool changes_credentials() const {
    return std::holds_alternative<StartRequest>(kind) ||
           std::holds_alternative<LogoutRequest>(kind);
  }
};

// Request picks the alternative and read decodes the payload. The reader's own error is dropped,
// so the client sees the same message for any malformed payload.
template <typename Request, typename Read>
support::Expected<AuthenticationRequest, Error> parsed(const Query& query, Read read) {
  auto params = read(query.payload);
  if (!params) return support::unexpected(std::string(kInvalidRequest));
  return AuthenticationRequest{Request{std::move(*params)}};
}

support::Expected<AuthenticationRequest, Error> AuthenticationRequest::parse(
    AgentCoordinator::SignIn operation, const Query& query) {
  using SignIn = AgentCoordinator::SignIn;
  switch (operation) {
    case SignIn::get:
      return parsed<GetRequest>(query, contracts::read_adapter_auth_id);
    case SignIn::start:
      return parsed<StartRequest>(query, contracts::read_adapter_auth_start);
    case SignIn::respond:
      return parsed<RespondRequest>(query, contracts::read_adapter_auth_respond);
    case SignIn::cancel:
      return parsed<CancelRequest>(query, contracts::read_adapter_auth_cancel);
    case SignIn::logout:
      return parsed<LogoutRequest>(query, contracts::read_adapter_auth_id);
    // Leaves the switch for the unsupported reply; there is no default label, so a compiler can
    // warn when a new operation is not handled.
    case SignIn::other:
      break;
  }
  return support::unexpected(std::string(kUnsupported));
}

// Exactly one endpoint operation, by kind.
asio::awaitable<authentication::Result> run_operation(std::shared_ptr<Endpoint> endpoint,
                                                      AuthenticationRequest request, Owner owner) {
  // The endpoint, request and owner are taken by value, so the coroutine frame owns them across
  // suspensions and may move fields out of the request.
  if (auto* start = std::get_if<StartRequest>(&request.kind)) {
    co_return co_await endpoint->start(std::move(start->params.method_id), std::move(owner));
  }
  if (auto* respond = std::get_if<RespondRequest>(&request.kind)) {
    co_return co_await endpoint->respond(std::move(respond->params.flow_id),
                                         std::move(respond->params.interaction_id),
                                         std::move(respond->params.response), std::move(owner));
  }
  if (auto* cancel = std::get_if<CancelRequest>(&request.kind)) {
    co_return co_await endpoint->cancel(std::move(cancel->params.flow_id), std::move(owner));
  }
  if (std::holds_alternative<LogoutRequest>(request.kind)) co_return co_await endpoint->logout();
  // What remains is a get, which refreshes the endpoint rather than answering from its last known
  // state.
  co_return co_await endpoint->refresh();
}

Envelope failure(const Query& query, std::string_view message) {
  return query_reply(query, rpc::ReplyStatus::Rejected, {}, rejected(kFailed, message));
}

}  // namespace

Envelope AgentCoordinator::authentication_query(SignIn operation, std::string_view connection_key,
                                                std::uint64_t connection_number,
                                                const Query& query) {
  // Pairs the key with the connection number, so flows belong to one connection;
  // authentication_disconnected builds the same kind of owner to release them.
  const Owner owner{std::string(connection_key), connection_number};
  // Checked before parsing, so an unauthenticated caller learns nothing about whether its payload
  // was valid.
  if (!hub_->is_authenticated(connection_key)) return failure(query, kUnauthenticated);
  auto request = AuthenticationRequest::parse(operation, query);
  if (!request) return failure(query, request.error().message);

  // A read runs beside other adapter work; a change runs alone.
  WriterGate::ReadGuard read_guard;
  // Both guards are declared outside the branches so that the one taken lasts until the function
  // returns, covering the wait on the adapter as well.
  WriterGate::WriteGuard write_guard;
  if (request->reads_only()) {
    read_guard = adapter_gate_.read();
  } else {
    write_guard = adapter_gate_.write();
  }
  const std::string adapter_id = request->adapter_id();
  // The limit counts bytes and is inclusive: an id of exactly kMaxAdapterIdBytes passes, one byte
  // more is refused. This comes before the id is used to find a lock or start a provider.
  if (adapter_id.empty() || adapter_id.size() > kMaxAdapterIdBytes) {
    return failure(query, kInvalidIdentity);
  }

  std::shared_ptr<Endpoint> endpoint;
  {
    // Lookup and creation must happen under the provider's lock, which
    // authentication_endpoint_locked expects. The shared pointer keeps the endpoint alive once the
    // lock is dropped.
    auto lock = provider_lock(adapter_id);
    auto guard = lock_session(lock);
    auto found = authentication_endpoint_locked(adapter_id);
    if (!found) return failure(query, found.error().message);
    endpoint = std::move(*found);
  }
  if (!request->reads_only()) {
    // Done before the operation, so a catalog fetched under the old sign-in state is not kept; it
    // stays invalidated even if the operation then fails.
    if (auto invalidated = invalidate_model_catalogs(adapter_id); !invalidated) {
      return failure(query, invalidated.error().message);
    }
  }
  if (request->changes_credentials()) {
    // Sessions are released before start or logout touches the credentials; if that fails, the
    // endpoint is left untouched.
    if (auto prepared = prepare_credential_change(adapter_id); !prepared) {
      return failure(query, prepared.error().message);
    }
  }
  // Blocks this thread until the coroutine ends, which is why the lambda may capture locals by
  // reference. The request is copied into the call.
  auto done = auth_wait(adapter_work(), [&] { return run_operation(endpoint, *request, owner); });
  if (!done) return failure(query, done.error().message);

  // Reached only after a successful operation, so a failed one leaves the last reported readiness
  // in place.
  report_authentication_readiness(adapter_id, endpoint->ready());
  auto payload = contracts::write_adapter_authentication(endpoint->snapshot(owner));
  if (!payload) return failure(query, kResponseUnavailable);
  return query_reply(query, rpc::ReplyStatus::Ok, std::move(*payload));
}

support::Expected<void, Error> AgentCoordinator::prepare_credential_change(
    std::string_view adapter_id) {
  return release_provider_sessions(adapter_id, kSessionsBusy, kCredentialCleanupFailed);
}

}  // namespace orbivel_agent::coordinator
