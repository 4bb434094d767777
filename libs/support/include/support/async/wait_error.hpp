// Why a wait of this module ended without its value.
#pragma once

#include <string_view>

namespace support::async {

enum class WaitError {
  closed,     // the other side is gone (or, for a lock, the lock itself)
  cancelled,  // the waiting coroutine was cancelled
};

constexpr std::string_view describe(WaitError error) {
  return error == WaitError::closed ? "closed" : "cancelled";
}

}  // namespace support::async
