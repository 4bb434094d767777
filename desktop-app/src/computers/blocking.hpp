// The computers' vault work runs on the blocking pool, one task per sequence of operations.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "support/async/offload.hpp"
#include "support/expected.hpp"

namespace orbivel_desktop::computers {

template <typename T>
using Result = support::Expected<T, std::string>;

inline support::Unexpected<std::string> fail(std::string_view sentence) {
  return support::unexpected(std::string(sentence));
}

// The work's result; a task that could not complete gives the sentence `broken`.
template <typename T, typename Work>
boost::asio::awaitable<Result<T>> blocking(account::AccountState& state, Work work,
                                           std::string_view broken) {
  Result<T> outcome = fail(broken);
  try {
    outcome = co_await support::async::offload(state.environment().blocking, std::move(work));
  } catch (const std::exception&) {
    outcome = fail(broken);
  }
  co_return outcome;
}

}  // namespace orbivel_desktop::computers
