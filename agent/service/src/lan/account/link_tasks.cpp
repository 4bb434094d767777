/*
 * Runs an account worker and a relay connector beside a listener coroutine, each held by a handle
 * that aborts its task on release. The listener sets their lifetime: once it returns, both are
 * dropped. Without an account neither starts.
 */
#include "lan/link_tasks.hpp"

#include <boost/asio/this_coro.hpp>

namespace orbivel_agent::lan {

namespace asio = boost::asio;

AccountTask::AccountTask(asio::any_io_executor executor, asio::awaitable<void> task)
    : task_(std::make_unique<support::async::TaskSet>(std::move(executor))) {
  task_->spawn(std::move(task));
}

void AccountTask::release() {
  // The set aborts its task as it goes; the task ends at its next wait, unobserved.
  task_.reset();
}

asio::awaitable<void> with_link_tasks(asio::awaitable<void> listener,
                                      std::shared_ptr<account::Account> account,
                                      relay::Connector relay) {
  auto executor = co_await asio::this_coro::executor;
  AccountTask worker;
  AccountTask connector;
  if (account) {
    worker = AccountTask(executor, account::Account::run(account));
    relay.account = std::move(account);
    connector = AccountTask(executor, relay::Connector::run(std::move(relay)));
  }
  co_await std::move(listener);
  // If the listener throws, these lines are skipped and the locals are destroyed in the same
  // order, connector first.
  connector.release();
  worker.release();
}

}  // namespace orbivel_agent::lan
