#include "main/update_commands.hpp"

#include <memory>
#include <utility>

#include "main/update_state.hpp"
#include "shell/lifecycle.hpp"
#include "supervisor/supervisor.hpp"

namespace orbivel_desktop::main {

namespace asio = boost::asio;

void register_update_commands(Dispatcher& dispatcher, shell::App& app,
                              updates::UpdateSettings settings, updates::UpdateHooks hooks) {
  if (!hooks.state) hooks.state = std::make_shared<UpdateState>();
  if (!hooks.window_count) {
    hooks.window_count = [&app]() -> asio::awaitable<std::uint32_t> {
      auto count = co_await app.run_on_main(
          [&app] { return static_cast<std::uint32_t>(app.window_labels().size()); });
      co_return count.value_or(0);
    };
  }
  if (!hooks.restart) {
    hooks.restart = [&app] {
      app.post_to_main([&app] { app.request_exit(shell::restart_exit_code); });
    };
  }
  if (!hooks.blocking) hooks.blocking = app.blocking_executor();
  auto updates = std::make_shared<updates::Updates>(std::move(settings), std::move(hooks));

  dispatcher.set_async("desktop_check_for_updates", [updates](Call) -> asio::awaitable<Result> {
    auto offer = co_await updates->check();
    if (!offer) co_return failure(offer.error());
    if (!*offer) co_return ok_null();
    co_return Result(libclient::updates::release_json(**offer));
  });
  dispatcher.set_async("desktop_update_readiness", [updates](Call) -> asio::awaitable<Result> {
    co_return Result(libclient::updates::readiness_json(co_await updates->readiness()));
  });
  dispatcher.set_async("desktop_prepare_update", [updates](Call call) -> asio::awaitable<Result> {
    auto channel = std::make_shared<shell::Channel>(call.args.take_channel("progress"));
    auto progress = [channel](const updates::DownloadProgress& step) {
      channel->send_text(updates::progress_json(step));
    };
    auto prepared = co_await updates->prepare(call.args.string("version"),
                                              call.args.string("filename"), std::move(progress));
    if (!prepared) co_return failure(prepared.error());
    co_return ok_null();
  });
  dispatcher.set_async("desktop_download_update", [updates](Call call) -> asio::awaitable<Result> {
    auto opened = updates->download(call.args.string("version"), call.args.string("filename"));
    if (!opened) co_return failure(opened.error());
    co_return ok_null();
  });
  // The restart has been asked for when the installation succeeds: the page gets no answer, as
  // the program that would give it is about to be replaced. The answer waits for the
  // application's end, when no page is left to hear it, so that the program can still exit when
  // the restart does not replace it.
  auto install = [updates, &app](Call call) -> asio::awaitable<Result> {
    auto installed = co_await updates->install(call.args.string("version"));
    if (!installed) co_return failure(installed.error());
    co_await app.until_ended();
    co_return ok_null();
  };
  dispatcher.set_async("desktop_install_update", std::move(install));
}

}  // namespace orbivel_desktop::main
