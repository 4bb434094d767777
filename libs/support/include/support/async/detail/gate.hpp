// The lock and the parked waiters shared by every primitive of this module.
//
// Each primitive keeps its state in a shared object that derives from Gate. A coroutine that
// must wait checks its condition under `mutex`, and when it does not hold, parks itself with
// `park`; whoever changes the state wakes the parked waiters under the same lock. The condition
// is checked again when the park begins, so a wake-up between the check and the park is not lost.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "support/mutex.hpp"
#include "support/thread_annotations.hpp"

namespace support::async::detail {

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  virtual ~Gate();

  // Guards the derived state and the waiters: a leaf lock (support/lock_order.hpp).
  support::Mutex mutex;

  // The following run with `mutex` held. Woken waiters resume on their own executors.
  bool wake_one() SUPPORT_REQUIRES(mutex);  // the longest-waiting one; false when nobody waits
  void wake_all() SUPPORT_REQUIRES(mutex);
  bool has_waiters() const SUPPORT_REQUIRES(mutex) { return !waiters_.empty(); }

  // Called from `park`'s initiation with the waiter's executor; takes `mutex` itself. Answers
  // the waiter's id for `cancel`, or 0 when `ready` held and the handler was resumed at once.
  std::uint64_t enter(Handler handler, boost::asio::any_io_executor executor,
                      const std::function<bool()>& ready) SUPPORT_EXCLUDES(mutex);
  // Resumes the waiter `id` with operation_aborted, unless it was woken (or cancelled) already.
  void cancel(std::uint64_t id) SUPPORT_EXCLUDES(mutex);

 private:
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    // Counts as outstanding work, so an executor's run() does not return under a parked waiter.
    boost::asio::any_io_executor executor;
  };
  class Cancellation;

  // A list: erasing a cancelled waiter must not move the others, because moving an
  // any_completion_handler by assignment recurses without end in Asio 1.81.
  std::list<Waiter> waiters_ SUPPORT_GUARDED_BY(mutex);
  std::uint64_t next_id_ SUPPORT_GUARDED_BY(mutex) = 1;
};

// Suspends the calling coroutine until the gate wakes it (success) or the wait is cancelled
// through the coroutine's cancellation slot (operation_aborted). `ready` runs under the gate's
// lock when the park begins; when it returns true the park completes at once without waiting.
// It starts with `s->mutex.assert_held()`, so the analysis knows it reads the state under it.
boost::asio::awaitable<std::tuple<boost::system::error_code>> park(std::shared_ptr<Gate> gate,
                                                                   std::function<bool()> ready);

}  // namespace support::async::detail
