// Ending a runtime whose coroutines still wait on this module's primitives.
//
// A coroutine parked on a primitive counts as outstanding work of its executor until someone
// wakes it, so a pool whose last owner of such a primitive goes away only after the pool is
// joined would never finish its join. `end_waits` wakes every coroutine that `context` runs and
// that is parked on any primitive of this module, as a cancellation would (each wait ends with
// `WaitError::cancelled`). A wait that starts after the call is not affected.
#pragma once

#include <cstddef>

#include <boost/asio/execution_context.hpp>

namespace support::async {

// Answers how many parked waits it found.
std::size_t end_waits(boost::asio::execution_context& context);

}  // namespace support::async
