// Who answers each request method a device may send, and how a connection carries it there.
//
// One table for the agent's port, the coordinator and the hub alike, so that adding a method is
// one line here, one handler where its owner keeps them and one binding in the agent's router
// (method_bindings.hpp holds the handlers by row). A method missing from the table is unknown:
// the router's default for its kind answers it (the hub's "unsupported method" for session
// commands and queries, the coordinator's for agent commands).
#pragma once

#include <array>
#include <string_view>

namespace agent_protocol_contracts::rpc::methods {

// The envelope body that carries the method.
enum class Kind {
  session_command,  // Command
  query,            // Query
  agent_command,    // AgentCommand
};

enum class Owner {
  hub,          // the session hub itself (history, a session's library events and control)
  coordinator,  // the agent coordinator (agent commands, agent-level queries, sign-in)
  runtime,      // a session's runtime, reached through the coordinator
};

// How the connection carries the request. Every road runs the work on a blocking worker between
// two checks of the connection's route; only `provider_read` lets the connection go on with the
// next envelope before the answer is written.
enum class Road {
  in_order,       // the connection waits for the answer before it reads the next envelope
  provider_read,  // at most four at a time per connection, answered when done
  // As in_order, but a socket whose route fails either check is closed as superseded only when
  // a newer socket of the device took over; otherwise it ends silently.
  in_order_quiet,
};

struct Method {
  Kind kind;
  std::string_view name;
  Owner owner;
  Road road = Road::in_order;
  bool prefix = false;  // `name` is a prefix: it names every other method that begins with it
};

inline constexpr std::array kMethods = {
    // Session commands: the hub serves its own, the rest go to the coordinator as its delegate,
    // which hands them to the session's runtime.
    Method{Kind::session_command, "event.append", Owner::hub},
    Method{Kind::session_command, "session.claim_control", Owner::hub},
    Method{Kind::session_command, "session.release_control", Owner::hub},
    Method{Kind::session_command, "turn.start", Owner::runtime},
    Method{Kind::session_command, "turn.cancel", Owner::runtime},
    Method{Kind::session_command, "approval.answer", Owner::runtime},
    Method{Kind::session_command, "question.answer", Owner::runtime},
    Method{Kind::session_command, "session.permissions.set", Owner::runtime},

    // Queries.
    Method{Kind::query, "session.info", Owner::hub},
    Method{Kind::query, "session.history", Owner::hub},
    Method{Kind::query, "session.history.detail", Owner::hub},
    Method{Kind::query, "adapters.list", Owner::coordinator},
    Method{Kind::query, "sessions.list", Owner::coordinator},
    Method{Kind::query, "workspaces.list", Owner::coordinator},
    Method{Kind::query, "adapter.catalog", Owner::coordinator},
    Method{Kind::query, "filesystem.list_directory", Owner::coordinator, Road::in_order_quiet},
    Method{Kind::query, "harness.selection", Owner::coordinator},
    Method{Kind::query, "adapter.models", Owner::coordinator},
    Method{Kind::query, "adapter.limits", Owner::coordinator, Road::provider_read},
    Method{Kind::query, "adapter.auth.get", Owner::coordinator, Road::provider_read},
    Method{Kind::query, "adapter.auth.start", Owner::coordinator},
    Method{Kind::query, "adapter.auth.respond", Owner::coordinator},
    Method{Kind::query, "adapter.auth.cancel", Owner::coordinator},
    Method{Kind::query, "adapter.auth.logout", Owner::coordinator},
    Method{Kind::query, "adapter.auth.", Owner::coordinator, Road::in_order, true},
    Method{Kind::query, "harness.info", Owner::runtime, Road::provider_read},
    Method{Kind::query, "harness.models", Owner::runtime, Road::provider_read},
    Method{Kind::query, "session.permissions.get", Owner::runtime, Road::provider_read},

    // Agent commands: all the coordinator's.
    Method{Kind::agent_command, "session.create", Owner::coordinator},
    Method{Kind::agent_command, "session.rename", Owner::coordinator},
    Method{Kind::agent_command, "session.read", Owner::coordinator},
    Method{Kind::agent_command, "session.trash", Owner::coordinator},
    Method{Kind::agent_command, "session.restore", Owner::coordinator},
    Method{Kind::agent_command, "session.delete", Owner::coordinator},
    Method{Kind::agent_command, "session.trash.empty", Owner::coordinator},
    Method{Kind::agent_command, "session.trash.delete", Owner::coordinator},
    Method{Kind::agent_command, "session.trash.restore", Owner::coordinator},
    Method{Kind::agent_command, "workspace.open", Owner::coordinator},
    Method{Kind::agent_command, "workspace.visibility", Owner::coordinator},
    Method{Kind::agent_command, "adapter.install", Owner::coordinator},
    Method{Kind::agent_command, "adapter.update", Owner::coordinator},
    Method{Kind::agent_command, "adapter.remove", Owner::coordinator},
    Method{Kind::agent_command, "adapter.catalog.refresh", Owner::coordinator},
    Method{Kind::agent_command, "adapter.sessions.unload", Owner::coordinator},
};

// The entry of a method: an exact name first, else the first prefix entry it begins with;
// nullptr when the table does not know it.
constexpr const Method* find(Kind kind, std::string_view name) {
  for (const Method& method : kMethods) {
    if (method.kind == kind && !method.prefix && method.name == name) return &method;
  }
  for (const Method& method : kMethods) {
    if (method.kind == kind && method.prefix && name.substr(0, method.name.size()) == method.name) {
      return &method;
    }
  }
  return nullptr;
}

// Whether the table gives the method to this owner.
constexpr bool owned_by(Kind kind, std::string_view name, Owner owner) {
  const Method* method = find(kind, name);
  return method != nullptr && method->owner == owner;
}

}  // namespace agent_protocol_contracts::rpc::methods
