/*
 * Binds handlers to the rows of the shared method table and hands each incoming envelope to one of
 * them. Setup comes first: the chained binding calls fill three binding sets and four default
 * slots, and unbound() and complete() tell whether anything is still empty. After that route()
 * looks at the body type, picks the handler bound to the method or else the default for that kind,
 * and awaits it through answer(). The result carries the replies and a drain flag, which depends
 * on the kind of message and, for queries, on the owner in the table.
 */
#include "router/router.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

namespace orbivel_agent::router {

namespace asio = boost::asio;
namespace rpc = agent_protocol_contracts::rpc;
namespace methods = agent_protocol_contracts::rpc::methods;

namespace {

// Tests the handler before it is moved, so an empty one never reaches the table. Throwing
// logic_error makes a wrong method name or a second binding fail during setup rather than at the
// first message.
template <typename Handler>
void bind_row(methods::MethodBindings<Handler>& bindings, methods::Kind kind,
              std::string_view method, Handler handler) {
  if (!handler || !bindings.bind(kind, method, std::move(handler))) {
    throw std::logic_error("no table row to bind, or bound twice: " + std::string(method));
  }
}

// A default can be set once only; a second call throws and leaves the first handler in place.
template <typename Handler>
void bind_default(Handler& slot, Handler handler) {
  if (slot || !handler) throw std::logic_error("a router default bound twice or empty");
  slot = std::move(handler);
}

// The handler's replies. The awaitable is named before it is awaited: g++ 12 may destroy a
// temporary made inside a co_await expression twice.
template <typename Body>
asio::awaitable<Routed> answer(const Handler<Body>& handler, Caller caller, Body body, bool drain) {
  auto replies = handler(std::move(caller), std::move(body));
  Routed routed;
  routed.replies = co_await std::move(replies);
  routed.drain = drain;
  co_return routed;
}

// Null both for an envelope without a body and for a body of another type, so callers need one
// test only.
template <typename Body>
const Body* body_of(const rpc::Envelope& envelope) {
  return envelope.body ? std::get_if<Body>(&*envelope.body) : nullptr;
}

}  // namespace

Router& Router::command(std::string_view method, CommandHandler handler) {
  bind_row(commands_, methods::Kind::session_command, method, std::move(handler));
  return *this;
}

Router& Router::query(std::string_view method, QueryHandler handler) {
  bind_row(queries_, methods::Kind::query, method, std::move(handler));
  return *this;
}

Router& Router::agent_command(std::string_view method, AgentCommandHandler handler) {
  bind_row(agent_commands_, methods::Kind::agent_command, method, std::move(handler));
  return *this;
}

Router& Router::unknown_command(CommandHandler handler) {
  bind_default(unknown_command_, std::move(handler));
  return *this;
}

Router& Router::unknown_query(QueryHandler handler) {
  bind_default(unknown_query_, std::move(handler));
  return *this;
}

Router& Router::unknown_agent_command(AgentCommandHandler handler) {
  bind_default(unknown_agent_command_, std::move(handler));
  return *this;
}

Router& Router::subscriptions(SubscriptionHandler handler) {
  bind_default(subscriptions_, std::move(handler));
  return *this;
}

// The three binding sets share the row numbers of kMethods, so the kind of a row decides which set
// is asked. The pointers returned point into that table, not at copies.
std::vector<const methods::Method*> Router::unbound() const {
  std::vector<const methods::Method*> rows;
  for (std::size_t row = 0; row < methods::kMethods.size(); ++row) {
    const methods::Method& method = methods::kMethods[row];
    const bool bound = method.kind == methods::Kind::session_command ? commands_.is_bound(row)
                       : method.kind == methods::Kind::query         ? queries_.is_bound(row)
                                                             : agent_commands_.is_bound(row);
    if (!bound) rows.push_back(&method);
  }
  return rows;
}

// A full table is not enough: the four defaults must be set too, since route() falls back on them
// or, for subscriptions, has nothing else.
bool Router::complete() const {
  return unbound().empty() && unknown_command_ && unknown_query_ && unknown_agent_command_ &&
         subscriptions_;
}

// Lists the same five body types that route() dispatches on. A type added to one must be added to
// the other, or messages are accepted and then answered with an empty Routed.
bool Router::takes(const rpc::Envelope& envelope) {
  return body_of<rpc::Command>(envelope) || body_of<rpc::Query>(envelope) ||
         body_of<rpc::AgentCommand>(envelope) || body_of<rpc::Subscribe>(envelope) ||
         body_of<rpc::Unsubscribe>(envelope);
}

// Only a query found in the table can have a road of its own; an unknown query and every other
// message stay in_order.
methods::Road Router::road(const rpc::Envelope& envelope) {
  const auto* query = body_of<rpc::Query>(envelope);
  const auto* entry = query ? methods::find(methods::Kind::query, query->method) : nullptr;
  return entry ? entry->road : methods::Road::in_order;
}

// Caller and envelope are taken by value, so they live in the coroutine frame across the awaits.
// The handlers are used by reference, so the Router must outlive every route() still running.
asio::awaitable<Routed> Router::route(Caller caller, rpc::Envelope envelope) const {
  if (!envelope.body) co_return Routed{};
  rpc::envelope::Body& body = *envelope.body;
  if (auto* command = std::get_if<rpc::Command>(&body)) {
    const auto* handler = commands_.find(methods::Kind::session_command, command->method);
    // An empty default counts as no handler at all; calling an empty std::function-like slot is
    // avoided and the reply is an empty Routed.
    if (handler == nullptr) handler = unknown_command_ ? &unknown_command_ : nullptr;
    if (handler == nullptr) co_return Routed{};
    // Every session command passes the hub's checks first, so what it queued follows.
    co_return co_await answer(*handler, std::move(caller), std::move(*command), true);
  }
  if (auto* query = std::get_if<rpc::Query>(&body)) {
    const auto* entry = methods::find(methods::Kind::query, query->method);
    const auto* handler = queries_.find(methods::Kind::query, query->method);
    if (handler == nullptr) handler = unknown_query_ ? &unknown_query_ : nullptr;
    if (handler == nullptr) co_return Routed{};
    // A query missing from the table counts as the hub's. So an unknown method answered by
    // unknown_query_ drains, while a known one drains only if its row names the hub as owner.
    const bool hub = entry == nullptr || entry->owner == methods::Owner::hub;
    co_return co_await answer(*handler, std::move(caller), std::move(*query), hub);
  }
  if (auto* command = std::get_if<rpc::AgentCommand>(&body)) {
    const auto* handler = agent_commands_.find(methods::Kind::agent_command, command->method);
    if (handler == nullptr) handler = unknown_agent_command_ ? &unknown_agent_command_ : nullptr;
    if (handler == nullptr) co_return Routed{};
    co_return co_await answer(*handler, std::move(caller), std::move(*command), false);
  }
  // One handler serves both types, so it receives the whole variant instead of the unpacked
  // alternative.
  if (std::holds_alternative<rpc::Subscribe>(body) ||
      std::holds_alternative<rpc::Unsubscribe>(body)) {
    if (!subscriptions_) co_return Routed{};
    co_return co_await answer(subscriptions_, std::move(caller), std::move(body), true);
  }
  co_return Routed{};
}

}  // namespace orbivel_agent::router
