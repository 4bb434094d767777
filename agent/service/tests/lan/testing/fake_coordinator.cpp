/*
 * Builds a router whose handlers post their work to a thread pool, check the caller there, and
 * answer either from a SessionHub or with a canned reply. The coroutine that took the request
 * waits on a oneshot for the result. Canned replies first pass through a hold point guarded by one
 * mutex and condition variable: a test names a method, waits until requests for it are parked,
 * acts, and then releases them. Requests answered by the hub do not pass that point, so holding
 * their methods has no effect. A separate hook records ended connections under the same mutex.
 */
#include "lan/testing/fake_coordinator.hpp"

#include <boost/asio/post.hpp>

#include "support/async/oneshot.hpp"

namespace orbivel_agent::lan::testing {
namespace asio = boost::asio;
namespace rpc = agent_protocol_contracts::rpc;
namespace methods = agent_protocol_contracts::rpc::methods;
using agent_protocol_core::multi::hub::SessionHub;
using router::Caller;
using router::Replies;

namespace {

rpc::Envelope envelope_of(rpc::envelope::Body body) {
  rpc::Envelope envelope;
  envelope.protocol_major = rpc::kProtocolMajor;
  envelope.protocol_minor = rpc::kProtocolMinor;
  envelope.body = std::move(body);
  return envelope;
}

// `work` on the pool for a device the hub still authenticates (and that is still current, when
// the caller asks).
template <typename Work>
asio::awaitable<Replies> on_pool(asio::any_io_executor pool, std::shared_ptr<SessionHub> hub,
                                 Caller caller, Work work) {
  // The oneshot carries the result from the pool thread back to the awaiting coroutine, so work
  // that blocks, such as a held request, occupies a pool thread and not the coroutine's executor.
  auto [sender, receiver] = support::async::make_oneshot<Replies>();
  asio::post(pool, [hub, caller = std::move(caller), work = std::move(work),
                    sender = std::move(sender)]() mutable {
    Replies replies;
    // Checked on the pool thread right before the work, so what counts is the caller's standing
    // now, not when the request arrived. A caller without a `still_current` function passes that
    // half of the test.
    if ((!caller.still_current || caller.still_current()) &&
        hub->is_authenticated(caller.device_id)) {
      replies = work(caller);
    }
    // Sent even when the caller was refused, so that the coroutine resumes with an empty list.
    sender.send(std::move(replies));
  });
  auto replies = co_await receiver.receive();
  co_return replies ? std::move(*replies) : Replies{};
}

}  // namespace

FakeCoordinator::~FakeCoordinator() {
  workers_.join();
}

void FakeCoordinator::hold(std::string method) {
  std::lock_guard lock(mutex_);
  held_methods_.insert(std::move(method));
}

void FakeCoordinator::release() {
  std::lock_guard lock(mutex_);
  // One call lets go of all held methods. Clearing the set lets later requests through, while the
  // counter is what wakes those already parked.
  held_methods_.clear();
  ++releases_;
  changed_.notify_all();
}

void FakeCoordinator::wait_for_held(std::size_t count) {
  std::unique_lock lock(mutex_);
  // `waiting_` counts parked requests across all held methods, so a test holding two methods
  // cannot tell from the count which of them arrived.
  changed_.wait(lock, [&] { return waiting_ >= count; });
}

void FakeCoordinator::wait_if_held(const std::string& method) {
  std::unique_lock lock(mutex_);
  if (!held_methods_.contains(method)) return;
  // Each waiter remembers the release count it started from. If it parks at 2 and `release` makes
  // it 3, it goes on even when the test holds the same method again before this thread wakes;
  // testing the set instead would park it a second time.
  const std::uint64_t releases = releases_;
  ++waiting_;
  // Wakes `wait_for_held`. The mutex stays locked from the increment until the wait begins, so a
  // release that follows cannot slip in between and be missed.
  changed_.notify_all();
  changed_.wait(lock, [&] { return releases_ != releases; });
  --waiting_;
}

std::shared_ptr<const router::Router> FakeCoordinator::router(std::shared_ptr<SessionHub> hub,
                                                              asio::any_io_executor pool) {
  auto routes = std::make_shared<router::Router>();
  if (!pool) pool = workers_.get_executor();
  std::weak_ptr<FakeCoordinator> self = weak_from_this();

  auto served_query = [self, hub, pool](std::string payload) -> router::Router::QueryHandler {
    return [self, hub, pool, payload](Caller caller, rpc::Query query) {
      return on_pool(pool, hub, std::move(caller), [self, payload, query](const Caller&) {
        if (auto fake = self.lock()) fake->wait_if_held(query.method);
        // An empty payload stands for echoing the method name: `served_query("")` answers
        // "agent.x" with "agent.x", while `served_query("[]")` answers "[]" whatever the method.
        rpc::QueryReply reply{query.request_id, rpc::ReplyStatus::Ok,
                              payload.empty() ? query.method : payload, std::nullopt};
        return Replies{envelope_of(std::move(reply))};
      });
    };
  };
  // Takes a pointer to a member of the hub, so one wrapper serves each hub query with the same
  // signature.
  auto hub_query = [hub, pool](rpc::Envelope (SessionHub::*answer)(const rpc::Query&)) {
    return [hub, pool, answer](Caller caller, rpc::Query query) {
      return on_pool(pool, hub, std::move(caller), [hub, answer, query](const Caller&) {
        return Replies{((*hub).*answer)(query)};
      });
    };
  };
  auto hub_command = [hub, pool](bool append) -> router::Router::CommandHandler {
    return [hub, pool, append](Caller caller, rpc::Command command) {
      // The device id comes from the caller the router passed in, not from the command. Claiming
      // and releasing control both take the `acknowledge_control` branch.
      return on_pool(pool, hub, std::move(caller), [hub, append, command](const Caller& who) {
        return Replies{append ? hub->append_event(who.device_id, command)
                              : hub->acknowledge_control(who.device_id, command)};
      });
    };
  };
  // Shared by the session commands left unbound below and by the router's fallback for names it
  // does not know.
  router::Router::CommandHandler unknown_command = [hub, pool](Caller caller,
                                                               rpc::Command command) {
    return on_pool(pool, hub, std::move(caller), [hub, command](const Caller&) {
      return Replies{hub->unknown_command(command)};
    });
  };

  // The hub's rows as the agent binds them; every other row is the stand-in's.
  routes->command("event.append", hub_command(true))
      .command("session.claim_control", hub_command(false))
      .command("session.release_control", hub_command(false))
      .query("session.info", hub_query(&SessionHub::session_info))
      .query("session.history", hub_query(&SessionHub::history_page))
      .query("session.history.detail", hub_query(&SessionHub::history_detail))
      .query("filesystem.list_directory", served_query("[]"));
  // Asked for after the explicit rows are bound, so that the loop fills in just the remainder and
  // the hub's rows keep their handlers.
  for (const methods::Method* row : routes->unbound()) {
    const std::string name(row->name);
    switch (row->kind) {
      case methods::Kind::session_command:
        routes->command(name, unknown_command);  // no runtime here: the hub's answer
        break;
      case methods::Kind::query:
        routes->query(name, served_query(""));
        break;
      case methods::Kind::agent_command:
        routes->agent_command(name, [self, hub, pool](Caller caller, rpc::AgentCommand command) {
          return on_pool(pool, hub, std::move(caller), [self, command](const Caller&) {
            if (auto fake = self.lock()) fake->wait_if_held(command.method);
            // The acknowledgement is Ok whatever the command contains; it is tied to its request
            // by the request id alone.
            rpc::AgentCommandAck ack;
            ack.request_id = command.request_id;
            ack.status = rpc::ReplyStatus::Ok;
            return Replies{envelope_of(std::move(ack))};
          });
        });
        break;
    }
  }
  auto agent_query = served_query("");
  auto unsupported = hub_query(&SessionHub::unknown_query);
  routes->unknown_query([agent_query, unsupported](Caller caller, rpc::Query query) {
    // An unlisted "agent.x" is echoed and can be held, while an unlisted "other.x" gets the hub's
    // answer for unknown queries.
    return query.method.starts_with("agent.") ? agent_query(std::move(caller), std::move(query))
                                              : unsupported(std::move(caller), std::move(query));
  });
  routes->unknown_command(unknown_command);
  routes->unknown_agent_command([self, hub, pool](Caller caller, rpc::AgentCommand command) {
    return on_pool(pool, hub, std::move(caller), [self, command](const Caller&) {
      if (auto fake = self.lock()) fake->wait_if_held(command.method);
      rpc::AgentCommandAck ack;
      ack.request_id = command.request_id;
      ack.status = rpc::ReplyStatus::Ok;
      return Replies{envelope_of(std::move(ack))};
    });
  });
  routes->subscriptions([hub, pool](Caller caller, rpc::envelope::Body body) {
    return on_pool(pool, hub, std::move(caller), [hub, body](const Caller& who) {
      // The router hands over a bare body but the hub takes an envelope, so the body is wrapped
      // again with the current protocol version.
      return hub->handle(who.device_id, envelope_of(body));
    });
  });
  return routes;
}

std::function<void(std::string_view, std::uint64_t)> FakeCoordinator::ended() {
  return [self = weak_from_this()](std::string_view device_id, std::uint64_t connection) {
    auto fake = self.lock();
    if (!fake) return;
    std::lock_guard lock(fake->mutex_);
    // The device id is copied because the view need not stay valid after the call.
    fake->disconnected_.emplace_back(std::string(device_id), connection);
  };
}

std::vector<std::pair<std::string, std::uint64_t>> FakeCoordinator::disconnected() {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so a test can inspect it while further connections end.
  return disconnected_;
}

}  // namespace orbivel_agent::lan::testing
