// Resuming woken coroutines on the waking thread, once it holds no lock.
//
// The primitives of this module resume a woken coroutine through its executor, never inline,
// because whoever wakes it holds a lock. A thread that wakes a coroutine whose next step is
// urgent (a connection that is to write what was just queued for it) and that knows it holds no
// lock when a stretch of its work ends can collect the wake-ups made in that stretch and run
// them itself at its end: each resumes here when its executor allows it (an idle strand of a
// context that this thread runs), and is queued on its executor as before when not.
//
// A cancelled wait is resumed through its executor as always. Scopes may nest; the wake-ups of
// an inner one run when it ends.
#pragma once

#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

namespace support::async {

namespace detail {
struct HeldResume {
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::asio::any_io_executor executor;
};
// The current scope's collection on this thread; null when none is open.
std::vector<HeldResume>*& held_resumes();
}  // namespace detail

class ResumeHere {
 public:
  ResumeHere();
  // Runs the wake-ups collected in the scope. Nothing the scope's code locked may still be held.
  ~ResumeHere();
  ResumeHere(const ResumeHere&) = delete;
  ResumeHere& operator=(const ResumeHere&) = delete;

 private:
  std::vector<detail::HeldResume> held_;
  std::vector<detail::HeldResume>* outer_;
};

}  // namespace support::async
