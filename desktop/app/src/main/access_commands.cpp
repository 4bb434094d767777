/*
 * Registers the page's commands for requesting, following, keeping and cancelling access to a
 * computer, and for listing saved requests. Each handler takes its arguments from the call, awaits
 * a computers::access function on the shared account state and turns the outcome into a reply with
 * answer().
 */
#include "main/access_commands.hpp"

#include <utility>

#include "access/access.hpp"

namespace orbivel_desktop::main {
namespace {

namespace access = computers::access;

}  // namespace

// Each lambda holds its own reference to the account state. Those captures live in the registered
// handler, not in the coroutine's frame, so the handler must outlive any call still in progress.
void register_access_commands(Dispatcher& dispatcher,
                              std::shared_ptr<account::AccountState> accounts) {
  dispatcher.set_async(
      "desktop_access_request", [accounts](Call call) -> boost::asio::awaitable<Result> {
        co_return answer(co_await access::request(*accounts, call.args.string("computerId")));
      });
  dispatcher.set_async(
      "desktop_access_status", [accounts](Call call) -> boost::asio::awaitable<Result> {
        co_return answer(co_await access::status(*accounts, call.args.string("requestId")));
      });
  dispatcher.set_async(
      "desktop_access_keep", [accounts](Call call) -> boost::asio::awaitable<Result> {
        co_return answer(co_await access::keep(*accounts, call.args.string("requestId")));
      });
  dispatcher.set_async(
      "desktop_access_cancel", [accounts](Call call) -> boost::asio::awaitable<Result> {
        co_return answer(co_await access::cancel(*accounts, call.args.string("requestId"),
                                                 call.args.boolean("dismiss")));
      });
  dispatcher.set_async("desktop_access_saved_requests",
                       [accounts](Call) -> boost::asio::awaitable<Result> {
                         co_return answer(co_await access::saved_requests(*accounts));
                       });
}

}  // namespace orbivel_desktop::main
