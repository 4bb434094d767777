// A desktop process that installs an update through the page's commands and then ends as the
// program does after a restart request: its application's event loop returns and the
// application goes, joining its runtimes. The restart test runs it and waits for it to exit.
//
//   desktop_update_restart_child <catalog base> <catalog authority PEM file> <public key base64>
//                                <installed AppImage> <running version> <version> <filename>
//
// Writes "ended <exit code> answered=<0|1>" once the event loop has returned (answered: whether
// the installation's answer came while the loop still ran), then exits 0.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "main/dispatcher.hpp"
#include "main/update_commands.hpp"
#include "shell/app.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace {

using namespace orbivel_desktop;

// Read by the installation's answer, which may come while the application goes: they outlive it.
std::atomic<bool> loop_ended{false};
std::atomic<bool> answered{false};

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string text(const main::Result& result) {
  return result ? "ok " + *result
                : "error " + support::json::to_text(support::json::Value(result.error().message));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  updates::UpdateSettings settings;
  settings.catalog_base = argv[1];
  settings.trust_anchors_pem = read_all(argv[2]);
  settings.public_key = argv[3];
  settings.appimage = argv[4];
  settings.running_version = argv[5];
  const std::string version = argv[6];
  const std::string filename = argv[7];

  shell::App app(shell::AppSettings{"app.orbivel.UpdateRestart" + std::to_string(::getpid())});
  main::Dispatcher dispatcher(app);
  updates::UpdateHooks hooks;
  // This process has no window of its own: the one that asks is the only one.
  hooks.window_count = []() -> boost::asio::awaitable<std::uint32_t> { co_return 1; };
  main::register_update_commands(dispatcher, app, std::move(settings), std::move(hooks));

  auto call = [&dispatcher](std::string command, support::json::Object args, main::Answer answer) {
    shell::Invocation invocation;
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.window = "main";
    dispatcher.dispatch(std::move(invocation), std::move(answer));
  };
  app.set_setup_hook([&](shell::App&) -> support::Result<void> {
    call("desktop_prepare_update", {{"version", version}, {"filename", filename}, {"progress", 1}},
         [&](main::Result prepared) {
           say("prepared " + text(prepared));
           if (!prepared) {
             app.post_to_main([&app] { app.exit(3); });
             return;
           }
           app.post_to_main([&] {
             call("desktop_install_update", {{"version", version}}, [&](main::Result installed) {
               if (!loop_ended) answered = true;
               say("install answer " + text(installed));
               if (!installed) app.post_to_main([&app] { app.exit(4); });
             });
           });
         });
    return {};
  });
  const int code = app.run();
  loop_ended = true;
  say("ended " + std::to_string(code) + " answered=" + (answered ? "1" : "0"));
  // The application goes here, as in the program when the restart does not replace it.
  return 0;
}
