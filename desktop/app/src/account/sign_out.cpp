#include "account/sign_out.hpp"

#include <exception>

#include "support/async/offload.hpp"

namespace orbivel_desktop::account {

boost::asio::awaitable<support::Result<void>> sign_out(AccountState& state, const SignOutHost& host,
                                                       std::string origin_label) {
  // Before waiting for the lock, so neither a sign-in being abandoned nor a hosted request that
  // is renewing keeps the sign-out waiting, or stores anything after the removal.
  state.generation.fetch_add(1);
  co_await state.cancel_pending();
  auto guard = co_await state.account_lock.lock();
  if (!guard) co_return support::fail("account.sign_out_failed", std::string(kSignOutFailed));

  if (host.cancel_pairing) co_await host.cancel_pairing();

  support::Result<void> cleared =
      support::fail("account.sign_out_failed", std::string(kSignOutFailed));
  try {
    // Built outside the co_await: g++ 12 destroys a closure made inside one twice.
    auto work = [store = state.environment().store] { return clear(*store); };
    cleared = co_await support::async::offload(state.environment().blocking, std::move(work));
  } catch (const std::exception&) {
    co_return support::fail("account.sign_out_failed", std::string(kSignOutFailed));
  }
  if (!cleared) co_return support::unexpected(std::move(cleared).error());

  if (host.close_sockets) co_await host.close_sockets();
  if (host.announce_change) host.announce_change(origin_label);
  co_return support::Result<void>();
}

}  // namespace orbivel_desktop::account
