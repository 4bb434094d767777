/*
 * Limits how many decodes run at once by handing out permits, each of which takes one free slot.
 * Callers either block until a slot is free or give up at once. One mutex guards both counts, and
 * one condition announces changes to either.
 */
#include "store/images/decode_gate.hpp"

namespace orbivel_agent::store::images {

DecodeGate::Permit DecodeGate::acquire() {
  support::MutexLock lock(mutex_);
  ++waiting_;
  // Wakes wait_for_waiters, which waits for this count to rise.
  changed_.notify_all();
  mutex_.wait(changed_, [this]() SUPPORT_REQUIRES(mutex_) { return free_ > 0; });
  --waiting_;
  --free_;
  return Permit(this);
}

std::optional<DecodeGate::Permit> DecodeGate::try_acquire() {
  support::MutexLock lock(mutex_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Permit(this);
}

void DecodeGate::wait_for_waiters(std::size_t count) {
  support::MutexLock lock(mutex_);
  mutex_.wait(changed_, [&]() SUPPORT_REQUIRES(mutex_) { return waiting_ >= count; });
}

void DecodeGate::release() {
  {
    support::MutexLock lock(mutex_);
    ++free_;
  }
  // Wakes all waiters because wait_for_waiters shares the condition: a single wake-up could go to
  // it and leave a thread in acquire asleep beside a free slot.
  changed_.notify_all();
}

DecodeGate& process_decode_gate() {
  static DecodeGate gate(kConcurrentDecodes);
  return gate;
}

}  // namespace orbivel_agent::store::images
