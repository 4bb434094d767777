// A hub's requests as the agent's router delivers them, for tests that drive the hub alone: the
// hub's rows of the method table go to its handlers, every other command and query to its
// defaults (there is no other owner here), and every other body to SessionHub::handle.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_protocol_contracts/rpc/method_bindings.hpp"
#include "agent_protocol_core/multi/hub/session_hub.hpp"

namespace agent_protocol_core::multi::hub::testing {

// Dispatches one envelope and gathers the replies. The two binding tables are built on the first
// call and shared by later ones; their lambdas capture nothing and receive the hub as an argument,
// so the same tables serve different hubs. A well-formed command or query gives one reply if the
// connection is authenticated and none otherwise, and whatever else arrives is left to
// SessionHub::handle.
inline std::vector<agent_protocol_contracts::rpc::Envelope> hub_request(
    SessionHub& hub, std::string_view key, agent_protocol_contracts::rpc::Envelope envelope) {
  namespace rpc = agent_protocol_contracts::rpc;
  namespace methods = agent_protocol_contracts::rpc::methods;
  using Command = std::function<rpc::Envelope(SessionHub&, std::string_view, rpc::Command)>;
  using Query = std::function<rpc::Envelope(SessionHub&, const rpc::Query&)>;
  static const auto commands = [] {
    methods::MethodBindings<Command> b;
    b.bind(methods::Kind::session_command, "event.append",
           [](SessionHub& h, std::string_view k, rpc::Command c) {
             return h.append_event(k, std::move(c));
           });
    // Claim and release share one handler, which gets the whole command and so can still see which
    // method was called.
    for (std::string_view name : {"session.claim_control", "session.release_control"}) {
      b.bind(methods::Kind::session_command, name,
             [](SessionHub& h, std::string_view k, rpc::Command c) {
               return h.acknowledge_control(k, std::move(c));
             });
    }
    return b;
  }();
  static const auto queries = [] {
    methods::MethodBindings<Query> b;
    b.bind(methods::Kind::query, "session.info",
           [](SessionHub& h, const rpc::Query& q) { return h.session_info(q); });
    b.bind(methods::Kind::query, "session.history",
           [](SessionHub& h, const rpc::Query& q) { return h.history_page(q); });
    b.bind(methods::Kind::query, "session.history.detail",
           [](SessionHub& h, const rpc::Query& q) { return h.history_detail(q); });
    return b;
  }();

  // The body test also guards the dereferences below. With a wrong major or no body both pointers
  // stay null, and the envelope goes to handle like other bodies.
  const bool ok = envelope.protocol_major == rpc::kProtocolMajor && envelope.body;
  auto* command = ok ? std::get_if<rpc::Command>(&*envelope.body) : nullptr;
  auto* query = ok ? std::get_if<rpc::Query>(&*envelope.body) : nullptr;
  if (command == nullptr && query == nullptr) return hub.handle(key, std::move(envelope));
  // Checked before the table lookup, so an unauthenticated connection gets an empty list even for
  // an unknown method.
  if (!hub.is_authenticated(key)) return {};
  std::vector<rpc::Envelope> replies;
  if (command != nullptr) {
    const auto* handler = commands.find(methods::Kind::session_command, command->method);
    // The command pointer looks into envelope, which has not been moved on this path. Moving the
    // command out is fine here because the lookup has already read its method.
    replies.push_back(handler ? (*handler)(hub, key, std::move(*command))
                              : hub.unknown_command(*command));
  } else {
    const auto* handler = queries.find(methods::Kind::query, query->method);
    replies.push_back(handler ? (*handler)(hub, *query) : hub.unknown_query(*query));
  }
  return replies;
}

}  // namespace agent_protocol_core::multi::hub::testing
