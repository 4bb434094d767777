// The control record a parent process sends on standard input: {"version":2,"event":"shutdown"}.
//
// Only `serve --managed` reads it, and only once the agent is ready. Its one line decides how
// the run ends: a shutdown record or the end of input is a normal shutdown; anything else still
// shuts the agent down, but the run then fails with that error.
#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "data_directory/error.hpp"
#include "support/async/oneshot.hpp"
#include "support/expected.hpp"

namespace orbivel_agent {

using ControlResult = support::Expected<void, Error>;

// The first line can hold at most this many bytes, line feed included.
inline constexpr std::size_t kControlLineLimit = 16384;

// The result for `bytes`: everything read up to and including the first line feed, at most
// kControlLineLimit + 1 bytes (empty when the input ended before any byte).
ControlResult decode_control_line(std::string_view bytes);

// Reads from `fd` one byte at a time up to the first line feed, so that nothing after the first
// line is ever consumed, and decodes what it read. Blocks.
ControlResult read_control_record(int fd);

// Starts reading the control record from standard input on `io`, as read_control_record does
// but waiting for each byte without blocking a thread, and returns the receiver of its one
// result. The read ends with `io`; should it end without a result, the receiver reports the slot
// closed, which counts as a control error.
support::Expected<support::async::OneshotReceiver<ControlResult>, Error> control_input(
    const boost::asio::any_io_executor& io);

}  // namespace orbivel_agent
