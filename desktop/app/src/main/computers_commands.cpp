/*
 * Connects the saved-computer commands to the account state: a body reads its checked arguments,
 * awaits the matching computers function and turns the outcome into an answer. Listing and
 * forgetting need the accounts alone; saving and resolving also need the inspect service and are
 * left out without it.
 */
#include "main/computers_commands.hpp"

#include <utility>

namespace orbivel_desktop::main {

void register_computers_commands(Dispatcher& dispatcher, ComputersServices services) {
  auto accounts = services.accounts;
  dispatcher.set_async("desktop_computers_list",
                       [accounts](Call) -> boost::asio::awaitable<Result> {
                         co_return answer(co_await computers::list(*accounts));
                       });
  dispatcher.set_async(
      "desktop_computers_forget", [accounts](Call call) -> boost::asio::awaitable<Result> {
        // The call is a by-value parameter and lives in the coroutine's frame, so its arguments
        // stay valid across the await.
        co_return answer(co_await computers::forget(*accounts, call.args.string("id")));
      });
  // Without a body, the dispatcher answers save and resolve with its "not available in this build"
  // failure.
  if (!services.inspect) return;
  dispatcher.set_async(
      "desktop_computers_save",
      [accounts, inspect = services.inspect](Call call) -> boost::asio::awaitable<Result> {
        computers::SaveRequest request;
        // A missing key and a null both arrive as nullopt, whereas name, address and retrust are
        // required by the command table.
        request.id = call.args.optional_string("id");
        request.name = call.args.string("name");
        request.address = call.args.string("address");
        request.token = call.args.optional_string("token");
        request.retrust = call.args.boolean("retrust");
        request.fingerprint = call.args.optional_string("fingerprint");
        co_return answer(co_await computers::save(*accounts, inspect, std::move(request)));
      });
  dispatcher.set_async("desktop_computers_resolve",
                       [accounts, inspect = services.inspect,
                        routes = services.routes](Call call) -> boost::asio::awaitable<Result> {
                         auto connection = co_await computers::resolve(*accounts, inspect, routes,
                                                                       call.args.string("id"));
                         if (!connection) co_return failure(connection.error());
                         // Its keys in their fixed order, not sorted: written here, not as a value.
                         co_return Result(computers::connection_text(*connection));
                       });
}

}  // namespace orbivel_desktop::main
