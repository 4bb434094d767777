#include "lan/connection.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_protocol_contracts/rpc/methods.hpp"
#include "agent_protocol_core/framing.hpp"
#include "agent_protocol_core/protocol/error.hpp"
#include "lan/query_route.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/task_set.hpp"
#include "support/async/timeout.hpp"
#include "support/error_texts.hpp"
#include "support/log.hpp"

namespace orbivel_agent::lan {
namespace asio = boost::asio;
namespace rpc = agent_protocol_contracts::rpc;
using agent_protocol_core::multi::hub::SessionHub;
namespace methods = agent_protocol_contracts::rpc::methods;
using rpc::Envelope;
using support::Expected;
using support::unexpected;

namespace {

// The error a reply carries, as the suite's record of outgoing texts sees it.
void record_reply_error(const Envelope& envelope) {
  if (!envelope.body) return;
  std::visit(
      [](const auto& body) {
        if constexpr (requires { body.error; }) {
          if (body.error)
            support::record_error_text("agent.reply", body.error->code, body.error->message);
        }
      },
      *envelope.body);
}

constexpr std::size_t kMaxProviderReads = 4;

template <typename Body>
const Body* body_of(const Envelope& envelope) {
  return envelope.body ? std::get_if<Body>(&*envelope.body) : nullptr;
}

// --- Events -------------------------------------------------------------------------------
// Every source the connection waits on feeds one queue, so the loop takes one event at a time and
// handles it completely, sends included, before the next.

struct Inbound {
  Expected<std::optional<SocketMessage>, Error> message;
};
struct ProviderReadDone {
  Expected<std::vector<Envelope>, Error> replies;  // an error: the task itself failed
};
struct WokenUp {};
struct Superseded {};
struct RevisionChanged {
  bool closed = false;
};
struct AdmissionExpired {};
using Event =
    std::variant<Inbound, ProviderReadDone, WokenUp, Superseded, RevisionChanged, AdmissionExpired>;
using EventSender = support::async::MpscSender<Event>;

// At most one pending wake-up: the flag is cleared when the loop takes the wake-up, before it
// drains, so an enqueue during the drain is not lost.
class QueueNotifier : public WakeNotifier {
 public:
  explicit QueueNotifier(EventSender events) : events_(std::move(events)) {}
  void notify() override {
    if (!pending_.exchange(true)) events_.send(WokenUp{});
  }
  void taken() { pending_.store(false); }

 private:
  std::atomic<bool> pending_ = false;
  EventSender events_;
};

// Reads one message at a time and waits until the loop has handled it before reading the next,
// so a socket that floods while a handler runs is held back by the websocket, not queued here.
asio::awaitable<void> read_messages(std::shared_ptr<MessageSocket> socket, EventSender events,
                                    support::async::WatchReceiver<std::uint64_t> handled) {
  for (std::uint64_t n = 1;; ++n) {
    auto message = co_await socket->read();
    const bool last = !message || !*message;
    if (!events.send(Inbound{std::move(message)}) || last) co_return;
    auto seen = co_await handled.wait_for([n](std::uint64_t count) { return count >= n; });
    if (!seen) co_return;
  }
}

asio::awaitable<void> watch_revision(RevisionReceiver revision, EventSender events) {
  for (;;) {
    auto changed = co_await revision.changed();
    if (!changed) {
      if (changed.error() == support::async::WaitError::closed) events.send(RevisionChanged{true});
      co_return;
    }
    if (!events.send(RevisionChanged{})) co_return;
  }
}

asio::awaitable<void> expire_admission(std::chrono::steady_clock::time_point deadline,
                                       EventSender events) {
  const bool elapsed =
      co_await support::async::sleep_for(deadline - std::chrono::steady_clock::now());
  if (elapsed) events.send(AdmissionExpired{});
}

// The router's answer; an exception of its handler becomes the error. Callers name what they
// pass: g++ 12 may destroy a temporary made inside a co_await expression twice.
asio::awaitable<Expected<router::Routed, Error>> routed(const router::Router& router,
                                                        router::Caller caller, Envelope envelope) {
  try {
    auto answer = router.route(std::move(caller), std::move(envelope));
    co_return co_await std::move(answer);
  } catch (const std::exception& e) {
    co_return unexpected(Error(e.what()));
  } catch (...) {
    co_return unexpected(Error("unknown failure"));
  }
}

// A provider read, off the connection's loop; its replies come back as an event.
asio::awaitable<void> provider_read_task(std::shared_ptr<const router::Router> router,
                                         router::Caller caller, Envelope envelope,
                                         EventSender events) {
  ProviderReadDone done{std::vector<Envelope>{}};
  auto answer = co_await routed(*router, std::move(caller), std::move(envelope));
  if (answer) {
    done.replies = std::move(answer->replies);
  } else {
    done.replies = unexpected(std::move(answer).error());
  }
  events.send(std::move(done));
}

// What handling one event leads to: go on, or end the connection with this result.
using Outcome = std::optional<Expected<void, Error>>;
const Outcome kGoOn = std::nullopt;
Outcome ended() {
  return Expected<void, Error>();
}
Outcome failed(Error error) {
  return Expected<void, Error>(unexpected(std::move(error)));
}

class Connection {
 public:
  Connection(std::shared_ptr<MessageSocket> socket, std::shared_ptr<const ConnectionShared> shared,
             HelloAdmission admission, DeviceWatchSender device_watch, std::uint64_t connection,
             std::optional<Opening> opening, asio::any_io_executor executor)
      : socket_(std::move(socket)),
        shared_(std::move(shared)),
        admission_(std::move(admission)),
        device_watch_(std::move(device_watch)),
        connection_(connection),
        opening_(opening ? std::move(*opening)
                         : Opening{std::chrono::steady_clock::now() +
                                       shared_->settings.admission_deadline,
                                   {}}),
        helpers_(std::move(executor)) {
    auto [sender, receiver] = support::async::make_mpsc<Event>();
    events_ = std::move(sender);
    inbox_ = std::move(receiver);
    notifier_ = std::make_shared<QueueNotifier>(events_);
    superseded_ = SupersededSender([events = events_]() mutable { events.send(Superseded{}); });
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Cuts the transport, so that the reader's pending read ends, and waits for every helper.
  asio::awaitable<void> stop_helpers() {
    socket_->abort();
    helpers_.abort_all();
    co_await helpers_.join();
  }

  // The release order holds however the connection ends, cancellation included.
  ~Connection() {
    // Provider reads that have not started do nothing; running ones are discarded.
    reads_stopped_->store(true);
    helpers_.abort_all();
    release_route();
    if (!device_.empty() && shared_->ended) shared_->ended(device_, connection_);
    // The device watch goes with this object, ending `until_revoked`; the socket is cut.
    socket_->abort();
  }

  asio::awaitable<Expected<void, Error>> run(RevisionReceiver revision) {
    socket_->set_read_limit(shared_->settings.max_message_before_admission);
    helpers_.spawn(read_messages(socket_, events_, handled_.subscribe()));
    helpers_.spawn(watch_revision(std::move(revision), events_));
    helpers_.spawn(expire_admission(opening_.deadline, events_));
    for (;;) {
      auto event = co_await inbox_.receive();
      if (!event) co_return Expected<void, Error>();  // cancelled
      Outcome outcome = co_await std::visit([this](auto& e) { return on(std::move(e)); }, *event);
      if (outcome) co_return std::move(*outcome);
    }
  }

 private:
  // --- Events -------------------------------------------------------------------------------

  asio::awaitable<Outcome> on(Inbound inbound) {
    Outcome outcome = co_await on_message(std::move(inbound));
    handled_.send(++handled_count_);
    co_return outcome;
  }

  asio::awaitable<Outcome> on(ProviderReadDone done) {
    --provider_reads_;
    if (!route_holds(/*require_registered_route=*/true)) co_return kGoOn;
    if (!done.replies) co_return failed(Error::wrap("provider read handler", done.replies.error()));
    for (const auto& reply : *done.replies) {
      auto written = co_await write(reply);
      if (!written) co_return failed(std::move(written).error());
    }
    co_return kGoOn;
  }

  asio::awaitable<Outcome> on(WokenUp) {
    notifier_->taken();
    if (!registered_) co_return kGoOn;
    co_return co_await drain();
  }

  asio::awaitable<Outcome> on(Superseded) {
    co_return co_await close(kCloseSuperseded, kSupersededReason);
  }

  asio::awaitable<Outcome> on(RevisionChanged change) {
    if (change.closed || (registered_ && !shared_->hub->is_authenticated(device_))) {
      co_return co_await close(kCloseRevoked, kRevokedReason);
    }
    co_return kGoOn;
  }

  asio::awaitable<Outcome> on(AdmissionExpired) { co_return registered_ ? kGoOn : ended(); }

  // --- Messages ------------------------------------------------------------------------------

  asio::awaitable<Outcome> on_message(Inbound inbound) {
    if (!inbound.message) co_return failed(std::move(inbound.message).error());
    if (!*inbound.message) co_return ended();
    SocketMessage& message = **inbound.message;
    if (!message.binary) co_return kGoOn;
    auto decoded = agent_protocol_core::framing::decode(message.data);
    if (!decoded) co_return kGoOn;
    Envelope envelope = std::move(*decoded);
    if (envelope.protocol_major != rpc::kProtocolMajor) co_return ended();

    if (const auto* hello = body_of<rpc::Hello>(envelope)) {
      if (!admission_(hello->device_id, hello->token)) co_return ended();
      if (registered_) co_return ended();
      device_ = hello->device_id;
    }
    if (body_of<rpc::Query>(envelope) || body_of<rpc::AgentCommand>(envelope)) {
      co_return co_await on_request(std::move(envelope));
    }
    if (body_of<rpc::Command>(envelope) || body_of<rpc::Subscribe>(envelope) ||
        body_of<rpc::Unsubscribe>(envelope)) {
      // Before a welcome the hub answers these nothing; they are not worth a blocking worker
      // that admitted devices wait for.
      if (!registered_) co_return ended();
      co_return co_await session_request(std::move(envelope));
    }
    co_return co_await handle_inline(std::move(envelope));
  }

  // What is left inline is the hub's and touches no store: Hello (whose registration must
  // follow its route check under one holding of the route lock), Ping, Pong and the bodies a
  // device never sends.
  asio::awaitable<Outcome> handle_inline(Envelope envelope) {
    const bool pong = body_of<rpc::Pong>(envelope) != nullptr;
    std::vector<Envelope> replies;
    std::optional<Registration> stale;
    {
      support::MutexLock lock(*shared_->route_lock);
      if (registered_ && !shared_->routes->is_current(device_, connection_)) {
        stale = Registration{Registration::Outcome::stale, 0};
      } else {
        replies = shared_->hub->handle(device_, std::move(envelope));
        if (!registered_ && has_welcome(replies)) {
          Registration registration = shared_->routes->register_route(
              device_, connection_, notifier_, std::move(superseded_));
          if (registration.outcome == Registration::Outcome::stale) {
            support::log::info(
                "multi-session stale connection rejected device={} connection={} "
                "current_connection={}",
                device_, connection_, registration.other);
            stale = registration;
          } else {
            if (registration.outcome == Registration::Outcome::replaced) {
              support::log::info(
                  "multi-session connection replaced device={} previous_connection={} "
                  "connection={}",
                  device_, registration.other, connection_);
              // The older socket never releases the device's hub entry; what it subscribed
              // to and left queued is not this socket's, which subscribes again itself.
              shared_->hub->replace_connection(device_);
            }
            registered_ = true;
            device_watch_.send(device_);
          }
        }
      }
    }
    if (stale) co_return co_await close(kCloseSuperseded, kSupersededReason);
    if (registered_) {
      socket_->set_read_limit(shared_->settings.max_message);
      if (auto welcomed = std::exchange(opening_.welcomed, {})) welcomed();
    }
    co_return co_await send_replies(std::move(replies), pong, true);
  }

  // Session commands and subscriptions may wait on the store or on an adapter's start. The
  // router's handlers run their work on a blocking worker between two route checks while the
  // loop waits for it, so the device's envelopes keep their order and no other connection waits
  // with them.
  asio::awaitable<Outcome> session_request(Envelope envelope) {
    if (!still_current()) co_return co_await close(kCloseSuperseded, kSupersededReason);
    router::Caller who = caller();  // named: see routed()
    auto answer = co_await routed(*shared_->router, std::move(who), std::move(envelope));
    if (!answer) {
      co_return failed(Error::wrap("session request handler", std::move(answer).error()));
    }
    if (!still_current()) co_return co_await close(kCloseSuperseded, kSupersededReason);
    co_return co_await send_replies(std::move(answer->replies), false, answer->drain);
  }

  router::Caller caller() const { return router::Caller{device_, connection_, nullptr}; }

  // Under the route lock: a registered connection is still its device's current route (an
  // unregistered one has no route to lose; the hub answers it nothing).
  bool still_current() {
    support::MutexLock lock(*shared_->route_lock);
    return !registered_ || shared_->routes->is_current(device_, connection_);
  }

  static bool has_welcome(const std::vector<Envelope>& replies) {
    for (const auto& reply : replies) {
      if (body_of<rpc::Welcome>(reply)) return true;
    }
    return false;
  }

  asio::awaitable<Outcome> send_replies(std::vector<Envelope> replies, bool pong,
                                        bool hub_handled) {
    if (replies.empty() && !pong) co_return ended();
    for (const auto& reply : replies) {
      auto written = co_await write(reply);
      if (!written) co_return failed(std::move(written).error());
    }
    if (hub_handled) co_return co_await drain();
    co_return kGoOn;
  }

  asio::awaitable<Outcome> drain() {
    agent_protocol_core::multi::hub::OutboundDrain queued;
    bool current = true;
    {
      support::MutexLock lock(*shared_->route_lock);
      if (registered_ && !shared_->routes->is_current(device_, connection_)) {
        current = false;
      } else {
        queued = shared_->hub->take_outbound(device_);
      }
    }
    if (!current) co_return co_await close(kCloseSuperseded, kSupersededReason);
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(queued.envelopes.size());
    for (const auto& envelope : queued.envelopes) {
      record_reply_error(envelope);
      auto frame = agent_protocol_core::framing::encode(envelope);
      if (!frame) co_return failed(Error(frame.error().text()));
      frames.push_back(std::move(*frame));
    }
    // The drain's first frame leaves at once, the rest together after it (write_all).
    auto written = co_await socket_->write_all(frames);
    if (!written) co_return failed(std::move(written).error());
    if (queued.overflowed) co_return co_await close(kCloseOverflowed, kOverflowedReason);
    co_return kGoOn;
  }

  // --- Queries and agent commands ------------------------------------------------------------

  asio::awaitable<Outcome> on_request(Envelope envelope) {
    const methods::Road road = router::Router::road(envelope);
    if (registered_ && road == methods::Road::provider_read) {
      co_return co_await provider_read(std::move(envelope));
    }
    if (road == methods::Road::in_order_quiet) co_return co_await quiet(std::move(envelope));
    co_return co_await agent_scoped(std::move(envelope));
  }

  QueryRoute route() const {
    return QueryRoute{device_,     shared_->hub, shared_->routes, shared_->route_lock,
                      connection_, registered_};
  }

  // Under the route lock: current (when registered, or always when asked to) and authenticated.
  bool route_holds(bool require_registered_route) {
    support::MutexLock lock(*shared_->route_lock);
    if ((registered_ || require_registered_route) &&
        !shared_->routes->is_current(device_, connection_)) {
      return false;
    }
    return shared_->hub->is_authenticated(device_);
  }

  asio::awaitable<Outcome> provider_read(Envelope envelope) {
    QueryRoute snapshot = route();
    if (!snapshot.is_current()) co_return kGoOn;
    if (provider_reads_ >= kMaxProviderReads) {
      auto written = co_await write(busy_reply(envelope));
      if (!written) co_return failed(std::move(written).error());
      co_return kGoOn;
    }
    ++provider_reads_;
    // It may wait behind other work for its worker: the route is checked again right before.
    router::Caller read_caller = caller();
    read_caller.still_current = [snapshot = std::move(snapshot), stopped = reads_stopped_] {
      return !stopped->load() && snapshot.is_current();
    };
    helpers_.spawn(
        provider_read_task(shared_->router, std::move(read_caller), std::move(envelope), events_));
    co_return kGoOn;
  }

  static Envelope busy_reply(const Envelope& request) {
    Envelope reply = request;
    rpc::QueryReply body;
    body.request_id = std::get<rpc::Query>(*request.body).request_id;
    body.status = rpc::ReplyStatus::Rejected;
    body.error = agent_protocol_core::protocol::error::rejected(
        "provider.query_busy", "Too many provider reads are pending.");
    reply.body = std::move(body);
    return reply;
  }

  asio::awaitable<Outcome> quiet(Envelope envelope) {
    QueryRoute snapshot = route();
    std::optional<Envelope> reply;
    if (snapshot.is_current()) {
      router::Caller who = caller();  // named: see routed()
      auto answer = co_await routed(*shared_->router, std::move(who), std::move(envelope));
      if (answer && answer->replies.size() == 1 && snapshot.is_current()) {
        reply = std::move(answer->replies.front());
      }
    }
    if (reply) {
      auto written = co_await write(*reply);
      if (!written) co_return failed(std::move(written).error());
      co_return kGoOn;
    }
    bool superseded;
    {
      support::MutexLock lock(*shared_->route_lock);
      superseded = registered_ && !shared_->routes->is_current(device_, connection_);
    }
    if (superseded) co_return co_await close(kCloseSuperseded, kSupersededReason);
    co_return ended();
  }

  asio::awaitable<Outcome> agent_scoped(Envelope envelope) {
    if (!route_holds(false)) co_return co_await close(kCloseSuperseded, kSupersededReason);
    router::Caller who = caller();  // named: see routed()
    auto answer = co_await routed(*shared_->router, std::move(who), std::move(envelope));
    if (!answer) co_return failed(Error::wrap("agent-scoped handler", std::move(answer).error()));
    if (!route_holds(false)) co_return co_await close(kCloseSuperseded, kSupersededReason);
    co_return co_await send_replies(std::move(answer->replies), false, answer->drain);
  }

  // --- Writing -------------------------------------------------------------------------------

  asio::awaitable<Expected<void, Error>> write(const Envelope& envelope) {
    record_reply_error(envelope);
    auto frame = agent_protocol_core::framing::encode(envelope);
    if (!frame) co_return unexpected(Error(frame.error().text()));
    co_return co_await socket_->write(*frame);
  }

  asio::awaitable<Outcome> close(std::uint16_t code, std::string_view reason) {
    co_await socket_->close(code, reason);
    co_return ended();
  }

  void release_route() {
    if (device_.empty() || !registered_) return;
    support::MutexLock lock(*shared_->route_lock);
    if (shared_->routes->remove_if_current(device_, connection_)) {
      shared_->hub->release_connection(device_);
    }
  }

  std::shared_ptr<MessageSocket> socket_;
  std::shared_ptr<const ConnectionShared> shared_;
  HelloAdmission admission_;
  DeviceWatchSender device_watch_;
  const std::uint64_t connection_;
  Opening opening_;

  std::string device_;  // the admitted Hello's device id: the key in the hub and the route table
  bool registered_ = false;

  EventSender events_;
  support::async::MpscReceiver<Event> inbox_;
  std::shared_ptr<QueueNotifier> notifier_;
  SupersededSender superseded_;  // handed to the route table at registration, once
  support::async::WatchSender<std::uint64_t> handled_{0};
  std::uint64_t handled_count_ = 0;
  std::size_t provider_reads_ = 0;
  std::shared_ptr<std::atomic<bool>> reads_stopped_ = std::make_shared<std::atomic<bool>>(false);
  support::async::TaskSet helpers_;
};

}  // namespace

asio::awaitable<Expected<void, Error>> run_connection(
    std::shared_ptr<MessageSocket> socket, std::shared_ptr<const ConnectionShared> shared,
    HelloAdmission admission, RevisionReceiver revision, DeviceWatchSender device,
    std::uint64_t connection, std::optional<Opening> opening) {
  Connection state(std::move(socket), std::move(shared), std::move(admission), std::move(device),
                   connection, std::move(opening), co_await asio::this_coro::executor);
  Expected<void, Error> result;
  try {
    result = co_await state.run(std::move(revision));
  } catch (const std::exception& e) {
    // A wait that was cancelled under way; the connection ends as it would at any wait.
    result = unexpected(Error(e.what()));
  }
  // However it ended, cancelled included, its helpers are gone before it returns: they wait on
  // channels that may outlive the executor.
  co_await asio::this_coro::reset_cancellation_state();
  co_await state.stop_helpers();
  co_return result;
}

asio::awaitable<void> until_revoked(RevisionReceiver revision, DeviceWatchReceiver device,
                                    std::shared_ptr<SessionHub> hub) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (auto published = device.get(); published && !hub->is_authenticated(*published)) co_return;
    auto change = co_await (revision.changed() || device.changed());
    const bool gone = change.index() == 0 ? !std::get<0>(change) : !std::get<1>(change);
    if (gone) co_return;
  }
}

asio::awaitable<Expected<void, Error>> handle_socket(std::shared_ptr<MessageSocket> socket,
                                                     std::shared_ptr<const ConnectionShared> shared,
                                                     HelloAdmission admission,
                                                     RevisionReceiver revision,
                                                     std::uint64_t connection,
                                                     std::optional<Opening> opening) {
  using namespace asio::experimental::awaitable_operators;
  DeviceWatchSender device(std::nullopt);
  auto watcher = [](RevisionReceiver revision, DeviceWatchReceiver device,
                    std::shared_ptr<SessionHub> hub,
                    std::shared_ptr<MessageSocket> socket) -> asio::awaitable<void> {
    co_await until_revoked(std::move(revision), std::move(device), std::move(hub));
    // The device is told why, as the connection itself would; nothing is written after it.
    co_await socket->close(kCloseRevoked, kRevokedReason);
    socket->abort();
  };
  auto hub = shared->hub;
  auto published = device.subscribe();
  auto loop = run_connection(socket, std::move(shared), std::move(admission), revision,
                             std::move(device), connection, std::move(opening));
  auto result = co_await (std::move(loop) || watcher(std::move(revision), std::move(published),
                                                     std::move(hub), socket));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return Expected<void, Error>();
}

}  // namespace orbivel_agent::lan
