// How many image decodes may run at the same time in the whole process.
//
// One decode may hold up to 256 MiB; uploads from many devices publish on blocking workers in
// parallel, so without a bound a burst of large images could take gigabytes at once. A decode
// waits for a permit instead. Permits are taken by blocking: decodes run on blocking workers,
// never on an I/O thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <optional>
#include <utility>

#include "support/mutex.hpp"

namespace orbivel_agent::store::images {

inline constexpr std::size_t kConcurrentDecodes = 2;

class DecodeGate {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (gate_ != nullptr) gate_->release();
    }

   private:
    friend class DecodeGate;
    explicit Permit(DecodeGate* gate) : gate_(gate) {}
    DecodeGate* gate_;
  };

  explicit DecodeGate(std::size_t permits) : free_(permits) {}
  DecodeGate(const DecodeGate&) = delete;
  DecodeGate& operator=(const DecodeGate&) = delete;

  // Waits until a permit is free; permits go to waiters in no particular order.
  Permit acquire();
  std::optional<Permit> try_acquire();

  // Blocks until at least `count` callers wait in acquire(), so a test can know that a decode
  // has reached the gate without sleeping.
  void wait_for_waiters(std::size_t count);

 private:
  void release();

  support::Mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_ SUPPORT_GUARDED_BY(mutex_);
  std::size_t waiting_ SUPPORT_GUARDED_BY(mutex_) = 0;
};

// The gate every attachment decode of this process passes, with kConcurrentDecodes permits.
DecodeGate& process_decode_gate();

}  // namespace orbivel_agent::store::images
