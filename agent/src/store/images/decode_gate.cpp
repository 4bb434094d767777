/*
 * Limits how many callers decode at once by counting free permits under a mutex. acquire blocks
 * until a permit is free, try_acquire gives up at once, and release hands one back. The same
 * condition variable also serves wait_for_waiters, so both places that signal it use notify_all.
 */
#include "store/images/decode_gate.hpp"

namespace orbivel_agent::store::images {

DecodeGate::Permit DecodeGate::acquire() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // Wakes wait_for_waiters, whose condition depends on the count just raised; the permits
  // themselves have not changed.
  changed_.notify_all();
  // The predicate is tested before sleeping, so a free permit is taken without waiting. It is
  // tested again after each wake-up, because another caller may have taken the permit first.
  changed_.wait(lock, [this] { return free_ > 0; });
  --waiting_;
  --free_;
  return Permit(this);
}

std::optional<DecodeGate::Permit> DecodeGate::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Permit(this);
}

void DecodeGate::wait_for_waiters(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_ >= count; });
}

void DecodeGate::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  changed_.notify_all();
}

DecodeGate& process_decode_gate() {
  static DecodeGate gate(kConcurrentDecodes);
  return gate;
}

}  // namespace orbivel_agent::store::images
