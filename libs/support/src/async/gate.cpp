#include "support/async/detail/gate.hpp"

#include <map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/end_waits.hpp"
#include "support/async/resume_here.hpp"

namespace support::async::detail {
namespace asio = boost::asio;

namespace {

// Every gate that has had a waiter, so that a runtime that ends can end the waits it would
// otherwise never see finish (end_waits). Each entry ends the waits of one execution context
// on its gate, which it holds weakly. The registry's lock is never held with a gate's lock.
using EndWaits = std::function<std::size_t(const asio::execution_context&)>;
class WaitedGates {
 public:
  template <typename Make>
  void add(const Gate* gate, Make make) {
    support::MutexLock lock(mutex_);
    if (!gates_.contains(gate)) gates_.emplace(gate, make());
  }
  void remove(const Gate* gate) {
    support::MutexLock lock(mutex_);
    gates_.erase(gate);
  }
  std::vector<EndWaits> all() {
    support::MutexLock lock(mutex_);
    std::vector<EndWaits> out;
    out.reserve(gates_.size());
    for (const auto& [gate, end] : gates_) out.push_back(end);
    return out;
  }

 private:
  support::Mutex mutex_;
  std::map<const Gate*, EndWaits> gates_ SUPPORT_GUARDED_BY(mutex_);
};

WaitedGates& waited_gates() {
  // Never destroyed: gates may outlive every static of the program.
  static auto* gates = new WaitedGates;
  return *gates;
}

// Resumes a parked coroutine on its own executor, never inline: the caller holds a lock. A
// thread inside a ResumeHere scope keeps the wake-up for the scope's end instead.
void resume(Gate::Handler handler, const asio::any_io_executor& executor,
            boost::system::error_code ec) {
  if (auto* held = held_resumes(); held != nullptr && !ec) {
    held->push_back(HeldResume{std::move(handler), executor});
    return;
  }
  asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace

std::vector<HeldResume>*& held_resumes() {
  thread_local std::vector<HeldResume>* held = nullptr;
  return held;
}

// Installed in the waiter's cancellation slot. It may run after the waiter was woken, or after
// the primitive is gone; then it finds nothing to do.
class Gate::Cancellation {
 public:
  Cancellation(std::weak_ptr<Gate> gate, std::uint64_t id) : gate_(std::move(gate)), id_(id) {}
  void operator()(asio::cancellation_type_t) {
    if (auto gate = gate_.lock()) gate->cancel(id_);
  }

 private:
  std::weak_ptr<Gate> gate_;
  std::uint64_t id_;
};

Gate::~Gate() {
  // A primitive whose state goes away wakes its waiters first, so this list is empty unless a
  // waiter's coroutine was destroyed with its executor; nothing can resume them then.
  waited_gates().remove(this);
}

bool Gate::wake_one() {
  if (waiters_.empty()) return false;
  Waiter waiter = std::move(waiters_.front());
  waiters_.pop_front();
  resume(std::move(waiter.handler), waiter.executor, {});
  return true;
}

void Gate::wake_all() {
  std::list<Waiter> woken;
  woken.swap(waiters_);
  for (auto& waiter : woken) resume(std::move(waiter.handler), waiter.executor, {});
}

std::uint64_t Gate::enter(Handler handler, asio::any_io_executor executor,
                          const std::function<bool()>& ready) {
  executor = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  waited_gates().add(this, [this] {
    return [gate = weak_from_this()](const asio::execution_context& context) -> std::size_t {
      auto alive = gate.lock();
      if (!alive) return 0;
      std::vector<std::uint64_t> ids;
      {
        support::MutexLock lock(alive->mutex);
        for (const auto& waiter : alive->waiters_) {
          if (&asio::query(waiter.executor, asio::execution::context) == &context) {
            ids.push_back(waiter.id);
          }
        }
      }
      for (auto id : ids) alive->cancel(id);
      return ids.size();
    };
  });
  support::MutexLock lock(mutex);
  if (ready()) {
    resume(std::move(handler), executor, {});
    return 0;
  }
  const std::uint64_t id = next_id_++;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<Cancellation>(weak_from_this(), id);
  waiters_.push_back(Waiter{id, std::move(handler), std::move(executor)});
  return id;
}

void Gate::cancel(std::uint64_t id) {
  if (id == 0) return;
  support::MutexLock lock(mutex);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      Waiter waiter = std::move(*it);
      waiters_.erase(it);
      resume(std::move(waiter.handler), waiter.executor, asio::error::operation_aborted);
      return;
    }
  }
}

asio::awaitable<std::tuple<boost::system::error_code>> park(std::shared_ptr<Gate> gate,
                                                            std::function<bool()> ready) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [gate = std::move(gate), ready = std::move(ready)](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        gate->enter(Gate::Handler(std::move(handler)), std::move(executor), ready);
      },
      token);
}

}  // namespace support::async::detail

namespace support::async {

ResumeHere::ResumeHere() : outer_(detail::held_resumes()) {
  detail::held_resumes() = &held_;
}

ResumeHere::~ResumeHere() {
  detail::held_resumes() = outer_;
  for (auto& woken : held_) {
    boost::asio::dispatch(woken.executor, [handler = std::move(woken.handler)]() mutable {
      std::move(handler)(boost::system::error_code());
    });
  }
}

std::size_t end_waits(boost::asio::execution_context& context) {
  std::size_t ended = 0;
  for (auto& end : detail::waited_gates().all()) ended += end(context);
  return ended;
}

}  // namespace support::async
