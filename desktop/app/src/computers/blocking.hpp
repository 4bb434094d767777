// The computers' vault work runs on the blocking pool, one task per sequence of operations.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "support/async/offload.hpp"
#include "support/error.hpp"

namespace orbivel_desktop::computers {

template <typename T>
using Result = support::Result<T>;

inline support::Unexpected<support::Error> fail(std::string_view code, std::string_view sentence) {
  return support::fail(std::string(code), std::string(sentence));
}

// The work's result; a task that could not complete gives `broken`.
template <typename T, typename Work>
boost::asio::awaitable<Result<T>> blocking(account::AccountState& state, Work work,
                                           support::Error broken) {
  Result<T> outcome = support::fail(broken);
  try {
    outcome = co_await support::async::offload(state.environment().blocking, std::move(work));
  } catch (const std::exception&) {
    outcome = support::fail(std::move(broken));
  }
  co_return outcome;
}

}  // namespace orbivel_desktop::computers
