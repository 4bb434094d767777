// The tasks that carry the account link while the agent's port is served: the account worker
// and the relay connector. They start with the accept loop, when the link is open, and are
// aborted once it has ended and every connection with it: the connector first, then the worker.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "relay/connector.hpp"
#include "support/async/task_set.hpp"

namespace orbivel_agent::lan {

// One background task; releasing the handle aborts the task at its current wait, without
// waiting for it.
class AccountTask {
 public:
  AccountTask() = default;
  AccountTask(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
  AccountTask(AccountTask&&) noexcept = default;
  AccountTask& operator=(AccountTask&&) noexcept = default;
  ~AccountTask() { release(); }

  bool running() const { return task_ && task_->size() > 0; }
  void release();

 private:
  std::unique_ptr<support::async::TaskSet> task_;
};

// Runs `listener` (the accept loop) with the link's tasks beside it: the account worker, and the
// relay connector built from `relay` (its account set to the link). Without an account link
// (`account` null) it runs the listener alone.
boost::asio::awaitable<void> with_link_tasks(boost::asio::awaitable<void> listener,
                                             std::shared_ptr<account::Account> account,
                                             relay::Connector relay);

}  // namespace orbivel_agent::lan
