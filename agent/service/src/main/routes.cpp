/*
 * Builds the table that ties each method name of the protocol to the code that answers it. Binder
 * turns functions of the coordinator and the session hub into router handlers, and its handlers
 * all go through on_worker, which checks the device and does the work on the blocking pool while
 * the connection's coroutine waits. Most queries and the agent commands also pass the
 * coordinator's shutdown gate. The handlers hold weak references, so a request that comes after
 * the coordinator or hub has gone is still handled without touching freed memory. agent_routes
 * fills the table once and refuses to return it with a row missing.
 */
#include "main/routes.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "support/async/oneshot.hpp"

namespace orbivel_agent {

namespace {

namespace asio = boost::asio;
namespace rpc = agent_protocol_contracts::rpc;
using agent_protocol_core::multi::hub::SessionHub;
using coordinator::AgentCoordinator;
using harness::runtime::RuntimeCommand;
using harness::runtime::RuntimeQuery;
using router::Caller;
using router::Replies;
using SignIn = AgentCoordinator::SignIn;

Replies one(rpc::Envelope envelope) {
  Replies replies;
  replies.push_back(std::move(envelope));
  return replies;
}

// Stamps a bare body with this build's protocol version; replies that the hub or coordinator
// return as whole envelopes do not pass through here.
rpc::Envelope envelope_of(rpc::envelope::Body body) {
  rpc::Envelope envelope;
  envelope.protocol_major = rpc::kProtocolMajor;
  envelope.protocol_minor = rpc::kProtocolMinor;
  envelope.body = std::move(body);
  return envelope;
}

// Runs `work` on the blocking pool for a device that is still authenticated (and still current,
// when the caller asks). Cancelling the wait leaves the work to finish on its worker, its result
// discarded; an exception of the work propagates to the awaiting coroutine.
template <typename Work>
asio::awaitable<Replies> on_worker(asio::any_io_executor pool, std::weak_ptr<SessionHub> hub,
                                   Caller caller, Work work) {
  using Result = std::pair<Replies, std::exception_ptr>;
  // The result carries either replies or an exception, because an exception cannot cross from the
  // pool's thread to the coroutine by itself.
  auto [sender, receiver] = support::async::make_oneshot<Result>();
  asio::post(pool, [hub = std::move(hub), caller = std::move(caller), work = std::move(work),
                    sender = std::move(sender)]() mutable {
    Result result;
    try {
      // Checked on the worker and not when the request arrives, since the request may have waited
      // in the pool's queue while its connection was replaced. A caller without a still_current
      // function counts as current.
      const bool current = !caller.still_current || caller.still_current();
      // The strong reference is held until the work has returned, so the hub cannot go away under
      // it.
      auto held = hub.lock();
      // When a check fails the work is skipped and the reply list stays empty: the request gets no
      // answer, and no error either.
      if (current && held && held->is_authenticated(caller.device_id))
        result.first = work(caller, *held);
    } catch (...) {
      // An exception that left this function would leave the pool's thread and end the process, so
      // it is stored for the coroutine to rethrow.
      result.second = std::current_exception();
    }
    // Sent on both ways out, with replies or with an exception, so the waiting coroutine is woken
    // in either case.
    sender.send(std::move(result));
  });
  auto result = co_await receiver.receive();
  // No result means that the sender was destroyed unsent, as when the pool drops its queued tasks
  // on stopping.
  if (!result) throw std::runtime_error("blocking task abandoned");
  if (result->second) std::rethrow_exception(result->second);
  co_return std::move(result->first);
}

// Makes handlers of the types that the router takes. The lambdas copy the members they need and do
// not capture the Binder itself, so it can be a local of agent_routes while the handlers live on
// in the router.
class Binder {
 public:
  // The coordinator must not be null: its hub is read here. Both shared pointers are then kept as
  // weak ones.
  Binder(const std::shared_ptr<AgentCoordinator>& coordinator, asio::any_io_executor pool)
      : coordinator_(coordinator), hub_(coordinator->hub()), pool_(std::move(pool)) {}

  // A query or agent command, answered by `answer` under the coordinator's shutdown gate.
  template <typename Body, typename Answer>
  router::Handler<Body> gated(Answer answer) const {
    // The router may call a handler many times, so the captured members are copied into each
    // request's work and are not moved out of the handler.
    return [coordinator = coordinator_, hub = hub_, pool = pool_, answer = std::move(answer)](
               Caller caller, Body body) {
      auto work = [coordinator, answer, body = std::move(body)](const Caller& who,
                                                                SessionHub&) -> Replies {
        // Locked on the worker, when the work starts, and held until the answer is complete. If
        // the coordinator has already gone, the request gets no reply.
        auto owner = coordinator.lock();
        if (!owner) return {};
        // while_open gives back an empty value when it does not run the answer because the gate is
        // closed; that becomes an empty reply list. The lambda may capture by reference, since it
        // is used within this call.
        auto reply = owner->while_open([&] { return answer(*owner, who, body); });
        return reply ? one(std::move(*reply)) : Replies{};
      };
      return on_worker(pool, hub, std::move(caller), std::move(work));
    };
  }

  // A session command, answered by `answer` (the hub's own serve their refusals themselves).
  template <typename Answer>
  router::Router::CommandHandler command(Answer answer) const {
    // Unlike gated, this needs just the hub and does not pass the shutdown gate; the answer gives
    // exactly one envelope.
    return [hub = hub_, pool = pool_, answer = std::move(answer)](Caller caller,
                                                                  rpc::Command command) {
      // Mutable, because the command is moved on into the answer. The work can therefore run once
      // only, which is how on_worker uses it.
      auto work = [answer, command = std::move(command)](const Caller& who,
                                                         SessionHub& hub) mutable {
        return one(answer(hub, who, std::move(command)));
      };
      return on_worker(pool, hub, std::move(caller), std::move(work));
    };
  }

  // A session command of the runtime's: the hub's refusals, then the coordinator.
  router::Router::CommandHandler runtime_command(RuntimeCommand method) const {
    return command([coordinator = coordinator_, method](SessionHub& hub, const Caller& who,
                                                        rpc::Command command) -> rpc::Envelope {
      // The hub's refusal comes first, so a command that it turns down does not reach the runtime.
      if (auto refusal = hub.refuse_command(command)) return envelope_of(std::move(*refusal));
      auto owner = coordinator.lock();
      // With the coordinator gone the device still gets a reply, the same one as for an unknown
      // command, where gated would stay silent.
      if (!owner) return hub.unknown_command(command);
      return envelope_of(owner->runtime_command(method, who.device_id, command));
    });
  }

  // Fixes the answer's signature for the query helpers below, each of which narrows it to the
  // arguments that its target takes. All of them get the worker, the device check and the shutdown
  // gate from gated.
  router::Router::QueryHandler query(
      std::function<rpc::Envelope(AgentCoordinator&, const Caller&, const rpc::Query&)> answer)
      const {
    return gated<rpc::Query>(std::move(answer));
  }

  // A query of the hub's, under the same gate.
  router::Router::QueryHandler hub_query(
      rpc::Envelope (SessionHub::*answer)(const rpc::Query&)) const {
    // The hub is reached through the coordinator, which gated keeps alive during the call, and not
    // through the hub that on_worker passes in.
    return query([answer](AgentCoordinator& owner, const Caller&, const rpc::Query& query) {
      return ((*owner.hub()).*answer)(query);
    });
  }

  router::Router::QueryHandler runtime_query(RuntimeQuery method) const {
    return query([method](AgentCoordinator& owner, const Caller&, const rpc::Query& query) {
      return owner.runtime_query(method, query);
    });
  }

  // Sign-in is given the connection as well as the device, so the coordinator can tell two
  // connections of one device apart.
  router::Router::QueryHandler sign_in(SignIn operation) const {
    return query([operation](AgentCoordinator& owner, const Caller& who, const rpc::Query& query) {
      return owner.authentication_query(operation, who.device_id, who.connection, query);
    });
  }

  // A query the coordinator answers from the query alone.
  router::Router::QueryHandler plain_query(
      rpc::Envelope (AgentCoordinator::*answer)(const rpc::Query&)) const {
    return query([answer](AgentCoordinator& owner, const Caller&, const rpc::Query& query) {
      return (owner.*answer)(query);
    });
  }

  // A query the coordinator answers for the asking device.
  router::Router::QueryHandler device_query(
      rpc::Envelope (AgentCoordinator::*answer)(std::string_view, const rpc::Query&)) const {
    // Passes on the device id that the connection authenticated with, not one read from the query.
    return query([answer](AgentCoordinator& owner, const Caller& who, const rpc::Query& query) {
      return (owner.*answer)(who.device_id, query);
    });
  }

  // "filesystem.list_directory": it reads no state of the coordinator's, so it is answered
  // during a shutdown too.
  router::Router::QueryHandler listing() const {
    // Built without gated, since while_open would refuse it during a shutdown. The device check of
    // on_worker still applies, and a coordinator that has gone still means no reply.
    return [coordinator = coordinator_, hub = hub_, pool = pool_](Caller caller, rpc::Query query) {
      auto work = [coordinator, query = std::move(query)](const Caller&, SessionHub&) -> Replies {
        auto owner = coordinator.lock();
        return owner ? one(owner->on_filesystem_query(query)) : Replies{};
      };
      return on_worker(pool, hub, std::move(caller), std::move(work));
    };
  }

  // The method pointer is not called here but handed to on_agent_command together with the device
  // and the command, so the coordinator decides when and whether to run it.
  router::Router::AgentCommandHandler agent_command(
      AgentCoordinator::AgentCommandMethod method) const {
    return gated<rpc::AgentCommand>(
        [method](AgentCoordinator& owner, const Caller& who, const rpc::AgentCommand& command) {
          return owner.on_agent_command(who.device_id, command, method);
        });
  }

  router::Router::SubscriptionHandler subscriptions() const {
    // Takes the bare body, because several kinds of message may arrive here. It is wrapped in an
    // envelope again for the hub's general entry point, whose reply list is returned as it is and
    // may hold any number of envelopes.
    return [hub = hub_, pool = pool_](Caller caller, rpc::envelope::Body body) {
      auto work = [body = std::move(body)](const Caller& who, SessionHub& hub) mutable {
        return hub.handle(who.device_id, envelope_of(std::move(body)));
      };
      return on_worker(pool, hub, std::move(caller), std::move(work));
    };
  }

 private:
  // Weak, so that a router that outlives the agent's other parts does not keep the coordinator
  // alive.
  std::weak_ptr<AgentCoordinator> coordinator_;
  std::weak_ptr<SessionHub> hub_;  // the router, like the coordinator, does not keep it
  asio::any_io_executor pool_;
};

}  // namespace

// Fills the table in three groups (session commands, queries, agent commands), each with a
// fallback for names it does not know, then adds the subscriptions. Some names share a target:
// "adapter.install" and "adapter.update" both run install_package_command.
router::Router agent_routes(const std::shared_ptr<AgentCoordinator>& coordinator,
                            asio::any_io_executor blocking) {
  const Binder bind(coordinator, std::move(blocking));
  using A = AgentCoordinator;
  router::Router routes;

  // Session commands.
  routes
      .command("event.append",
               bind.command([](SessionHub& hub, const Caller& who, rpc::Command command) {
                 return hub.append_event(who.device_id, std::move(command));
               }))
      .command("session.claim_control",
               bind.command([](SessionHub& hub, const Caller& who, rpc::Command command) {
                 // Claiming and releasing control make the same call; the hub has to tell them
                 // apart by the command it is given.
                 return hub.acknowledge_control(who.device_id, std::move(command));
               }))
      .command("session.release_control",
               bind.command([](SessionHub& hub, const Caller& who, rpc::Command command) {
                 return hub.acknowledge_control(who.device_id, std::move(command));
               }))
      .command("turn.start", bind.runtime_command(RuntimeCommand::turn_start))
      .command("turn.cancel", bind.runtime_command(RuntimeCommand::turn_cancel))
      .command("approval.answer", bind.runtime_command(RuntimeCommand::approval_answer))
      .command("question.answer", bind.runtime_command(RuntimeCommand::question_answer))
      .command("session.permissions.set", bind.runtime_command(RuntimeCommand::permissions_set))
      .unknown_command(bind.command([](SessionHub& hub, const Caller&, rpc::Command command) {
        return hub.unknown_command(command);
      }));

  // Queries.
  routes.query("session.info", bind.hub_query(&SessionHub::session_info))
      .query("session.history", bind.hub_query(&SessionHub::history_page))
      .query("session.history.detail", bind.hub_query(&SessionHub::history_detail))
      .query("adapters.list", bind.plain_query(&A::adapters_list_query))
      .query("sessions.list", bind.plain_query(&A::sessions_list_query))
      .query("workspaces.list", bind.plain_query(&A::workspaces_list_query))
      .query("adapter.catalog", bind.plain_query(&A::adapter_catalog_query))
      .query("filesystem.list_directory", bind.listing())
      .query("harness.selection", bind.plain_query(&A::harness_selection_query))
      .query("adapter.models", bind.device_query(&A::adapter_models_query))
      .query("adapter.limits", bind.device_query(&A::adapter_limits_query))
      .query("adapter.auth.get", bind.sign_in(SignIn::get))
      .query("adapter.auth.start", bind.sign_in(SignIn::start))
      .query("adapter.auth.respond", bind.sign_in(SignIn::respond))
      .query("adapter.auth.cancel", bind.sign_in(SignIn::cancel))
      .query("adapter.auth.logout", bind.sign_in(SignIn::logout))
      .query("adapter.auth.", bind.sign_in(SignIn::other))
      .query("harness.info", bind.runtime_query(RuntimeQuery::info))
      .query("harness.models", bind.runtime_query(RuntimeQuery::models))
      .query("session.permissions.get", bind.runtime_query(RuntimeQuery::permissions))
      .unknown_query(bind.hub_query(&SessionHub::unknown_query));

  // Agent commands.
  routes
      .agent_command("session.create",
                     bind.gated<rpc::AgentCommand>(
                         [](A& owner, const Caller& who, const rpc::AgentCommand& command) {
                           // Calls the coordinator directly, without on_agent_command, which the
                           // named commands below go through.
                           return owner.on_session_create(who.device_id, command);
                         }))
      .agent_command("session.rename", bind.agent_command(&A::rename_session_command))
      .agent_command("session.read", bind.agent_command(&A::read_session_command))
      .agent_command("session.trash", bind.agent_command(&A::trash_session_command))
      .agent_command("session.restore", bind.agent_command(&A::restore_session_command))
      .agent_command("session.delete", bind.agent_command(&A::delete_session_command))
      .agent_command("session.trash.empty", bind.agent_command(&A::empty_trash_command))
      .agent_command("session.trash.delete", bind.agent_command(&A::delete_from_trash_command))
      .agent_command("session.trash.restore", bind.agent_command(&A::restore_from_trash_command))
      .agent_command("workspace.open", bind.agent_command(&A::workspace_open_command))
      .agent_command("workspace.visibility", bind.agent_command(&A::workspace_visibility_command))
      .agent_command("adapter.install", bind.agent_command(&A::install_package_command))
      .agent_command("adapter.update", bind.agent_command(&A::install_package_command))
      .agent_command("adapter.remove", bind.agent_command(&A::remove_package_command))
      .agent_command("adapter.catalog.refresh", bind.agent_command(&A::catalog_refresh_command))
      .agent_command("adapter.sessions.unload", bind.agent_command(&A::unload_sessions_command))
      .unknown_agent_command(bind.gated<rpc::AgentCommand>(
          [](A& owner, const Caller&, const rpc::AgentCommand& command) {
            return owner.unknown_agent_command(command);
          }));

  routes.subscriptions(bind.subscriptions());
  // Checked while the agent starts, so that a method added to the table without a handler here
  // stops the start-up and does not wait for the first device that calls it.
  if (!routes.complete()) throw std::logic_error("a row of the method table has no handler");
  return routes;
}

}  // namespace orbivel_agent
