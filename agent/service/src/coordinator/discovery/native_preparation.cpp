#include "coordinator/native_preparation.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "harness/bridge_methods.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/timeout.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace asio = boost::asio;
using adapter_protocol::capabilities::CreateSessionResult;
using Outcome = support::Expected<CreateSessionResult, Error>;

// Whether the caller still waits. The task delivers under the same lock under which the caller
// gives up, so a session is either handed over or closed by the task, never neither.
struct Handover {
  support::Mutex mutex;  // a leaf
  bool abandoned SUPPORT_GUARDED_BY(mutex) = false;
  support::async::OneshotSender<Outcome> delivery SUPPORT_GUARDED_BY(mutex);
};

asio::awaitable<void> create_and_deliver(std::shared_ptr<harness::SharedBridge> bridge,
                                         std::string workspace_path,
                                         std::shared_ptr<Handover> handover) {
  auto created =
      co_await harness::create_session(bridge->client(), std::move(workspace_path), {}, {});
  std::optional<std::string> orphan;
  {
    support::MutexLock lock(handover->mutex);
    if (!handover->abandoned) {
      handover->delivery.send(std::move(created));
      co_return;
    }
    if (created) orphan = created->provider_session_id;
  }
  // Nobody waits any more: a session the adapter made for nobody is closed again.
  if (orphan) (void)co_await harness::close_session(bridge->client(), std::move(*orphan));
}

asio::awaitable<void> close_orphan(std::shared_ptr<harness::SharedBridge> bridge,
                                   std::string provider_session_id) {
  (void)co_await harness::close_session(bridge->client(), std::move(provider_session_id));
}

}  // namespace

asio::awaitable<Outcome> prepare_native(std::shared_ptr<harness::SharedBridge> bridge,
                                        std::string workspace_path,
                                        std::chrono::steady_clock::duration limit) {
  auto handover = std::make_shared<Handover>();
  auto [delivery, outcome] = support::async::make_oneshot<Outcome>();
  {
    support::MutexLock lock(handover->mutex);
    handover->delivery = std::move(delivery);
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, create_and_deliver(bridge, std::move(workspace_path), handover),
                 asio::detached);
  auto received = co_await support::async::with_timeout(outcome.receive(), limit);
  if (received && *received) co_return std::move(**received);
  std::optional<Outcome> late;
  {
    support::MutexLock lock(handover->mutex);
    handover->abandoned = true;
    if (auto taken = outcome.try_receive(); taken && *taken) late = std::move(**taken);
  }
  // Delivered just as the limit ran out: too late for the caller, so it is closed here.
  if (late && *late) {
    asio::co_spawn(executor,
                   close_orphan(std::move(bridge), std::move((*late)->provider_session_id)),
                   asio::detached);
  }
  co_return support::unexpected(std::string(received ? kPreparationStopped : kPreparationTimedOut));
}

}  // namespace orbivel_agent::coordinator
