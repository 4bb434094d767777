// For tests: holds a recorder's state lock on another thread, the way a writer inside the
// recorder would, so that a test can show what other callers see meanwhile.
#pragma once

#include <future>
#include <thread>

#include "diagnostics/recorder.hpp"

namespace diagnostics::test_support {

class HeldState {
 public:
  explicit HeldState(const Recorder& recorder)
      : holder_([this, recorder] {
          auto lock = recorder.hold_state_for_testing();
          held_.set_value();
          release_.get_future().wait();
        }) {
    held_.get_future().wait();
  }
  ~HeldState() {
    release_.set_value();
    holder_.join();
  }
  HeldState(const HeldState&) = delete;
  HeldState& operator=(const HeldState&) = delete;

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread holder_;
};

}  // namespace diagnostics::test_support
