// Where a device's requests go: each row of the method table (agent_protocol_contracts/rpc/
// methods.hpp) to the one handler its owner registered, bound once by the composition root
// (main/routes.hpp). A connection hands the router every Command, Query, AgentCommand, Subscribe
// and Unsubscribe it reads and sends what comes back; how it carries each one there (its road,
// its route checks) stays the connection's.
//
// A method the table does not know goes to its kind's default handler. Handlers are awaitable:
// the binding decides where the work runs (the agent's run theirs on its blocking pool), so the
// router itself never blocks and holds no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_protocol_contracts/rpc/envelope.hpp"
#include "agent_protocol_contracts/rpc/method_bindings.hpp"
#include "agent_protocol_contracts/rpc/requests.hpp"

namespace orbivel_agent::router {

// Who asks.
struct Caller {
  std::string device_id;  // the admitted Hello's device id: the hub's connection key
  std::uint64_t connection = 0;
  // Asked where the work runs, right before it starts; false leaves the request unanswered. A
  // request that may wait behind others for its worker (a provider read) sets it.
  std::function<bool()> still_current;
};

using Replies = std::vector<agent_protocol_contracts::rpc::Envelope>;
template <typename Body>
using Handler = std::function<boost::asio::awaitable<Replies>(Caller, Body)>;

// What a request led to.
struct Routed {
  Replies replies;     // none: the request stays unanswered (the connection then ends)
  bool drain = false;  // the hub answered: what it queued for the device meanwhile follows
};

class Router {
 public:
  using CommandHandler = Handler<agent_protocol_contracts::rpc::Command>;
  using QueryHandler = Handler<agent_protocol_contracts::rpc::Query>;
  using AgentCommandHandler = Handler<agent_protocol_contracts::rpc::AgentCommand>;
  // Subscribe and Unsubscribe, which name no method.
  using SubscriptionHandler = Handler<agent_protocol_contracts::rpc::envelope::Body>;

  // Each binds one row of the table (a prefix row by its prefix). A row the table does not have,
  // or one bound already, is a fault of the composition: std::logic_error.
  Router& command(std::string_view method, CommandHandler handler);
  Router& query(std::string_view method, QueryHandler handler);
  Router& agent_command(std::string_view method, AgentCommandHandler handler);
  // The answers to the methods the table does not know, and to the subscriptions.
  Router& unknown_command(CommandHandler handler);
  Router& unknown_query(QueryHandler handler);
  Router& unknown_agent_command(AgentCommandHandler handler);
  Router& subscriptions(SubscriptionHandler handler);

  // The rows without a handler, in table order, and whether a default is missing.
  std::vector<const agent_protocol_contracts::rpc::methods::Method*> unbound() const;
  bool complete() const;

  // Whether the router takes the envelope's body.
  static bool takes(const agent_protocol_contracts::rpc::Envelope& envelope);
  // The table's road for the request (in_order for everything but the provider reads).
  static agent_protocol_contracts::rpc::methods::Road road(
      const agent_protocol_contracts::rpc::Envelope& envelope);

  // The request's answer from its handler. A body the router does not take, or whose handler is
  // missing, is left unanswered. Exceptions of a handler propagate.
  boost::asio::awaitable<Routed> route(Caller caller,
                                       agent_protocol_contracts::rpc::Envelope envelope) const;

 private:
  agent_protocol_contracts::rpc::methods::MethodBindings<CommandHandler> commands_;
  agent_protocol_contracts::rpc::methods::MethodBindings<QueryHandler> queries_;
  agent_protocol_contracts::rpc::methods::MethodBindings<AgentCommandHandler> agent_commands_;
  CommandHandler unknown_command_;
  QueryHandler unknown_query_;
  AgentCommandHandler unknown_agent_command_;
  SubscriptionHandler subscriptions_;
};

}  // namespace orbivel_agent::router
