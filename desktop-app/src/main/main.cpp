// orbivel-desktop: the desktop window around the embedded page.
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "account/account.hpp"
#include "account/credential_store.hpp"
#include "context/app_configuration.hpp"
#include "context/asset_server.hpp"
#include "context/asset_table.hpp"
#include "context/permission_set.hpp"
#include "main/startup.hpp"
#include "main/transport_commands.hpp"
#include "runtime/paths.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

extern char** environ;

namespace {

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace context = orbivel_desktop::context;
namespace account = orbivel_desktop::account;

// 8 * 1024 * 1024 is 8388608 bytes. The log line in main spells this size out as 8MiB, so the two
// change together.
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The page packed into the program, served with its headers and policy.
class EmbeddedAssets final : public shell::AssetSource {
 public:
  explicit EmbeddedAssets(std::shared_ptr<const context::ApplicationContext> context)
      : context_(std::move(context)) {}

  // An unknown path gives nullopt. Otherwise the response moves to the heap, so that the view in
  // asset.bytes has storage that lasts beyond this call.
  std::optional<shell::Asset> find(std::string_view path) const override {
    auto served = context::serve_asset(*context_, path);
    if (!served) return std::nullopt;
    auto response = std::make_shared<context::AssetResponse>(std::move(*served));
    shell::Asset asset;
    asset.mime_type = response->content_type;
    for (const auto& [name, value] : response->headers) {
      // The shell sets the type from mime_type.
      if (name != "Content-Type") asset.headers.emplace_back(name, value);
    }
    asset.bytes = std::string_view(reinterpret_cast<const char*>(response->body.data()),
                                   response->body.size());
    // asset.bytes points into this response's body; keep_alive owns it, so the bytes are valid
    // only as long as keep_alive is held.
    asset.keep_alive = std::move(response);
    return asset;
  }

 private:
  std::shared_ptr<const context::ApplicationContext> context_;
};

// Starts the first opener found on the PATH and reaps it on a thread of its own.
support::Expected<void, std::string> open_in_browser(std::string_view url) {
  // argv needs writable, null-terminated text, which a string_view does not promise, hence the
  // copies.
  std::string text(url);
  char opener[] = "xdg-open";
  char* argv[] = {opener, text.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns an error number, not -1. Success here means that the opener was started;
  // whether it managed to show the page is not reported.
  if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) {
    return support::unexpected(std::string("Could not open browser"));
  }
  // Waiting on a detached thread keeps the caller from blocking while the opener runs and leaves
  // no zombie process behind.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

// Builds the application context once and shares it, read-only, between the asset source and the
// admission closure; their shared pointers keep it alive after this function returns.
main::Startup make_context() {
  auto built = std::make_shared<const context::ApplicationContext>(
      context::build_context(context::embedded_assets()));
  main::Startup startup;
  startup.context.application_id = built->config.identifier;
  // Only the window labelled "main" is taken. The loop does not stop at a match, so with two such
  // entries the later one wins. Sizes are cut to whole numbers: 800.5 becomes 800.
  for (const auto& window : built->config.windows) {
    if (window.label != "main") continue;
    startup.context.window = shell::WindowConfig{
        window.label,       window.url,
        window.title,       static_cast<int>(window.width),
        static_cast<int>(window.height), static_cast<int>(window.min_width),
        static_cast<int>(window.min_height)};
  }
  // A configuration without a "main" window still gets one, 1280 by 850 and no smaller than 800 by
  // 600.
  if (!startup.context.window) {
    startup.context.window =
        shell::WindowConfig{"main", "index.html", "Orbivel", 1280, 850, 800, 600};
  }
  startup.assets = std::make_shared<EmbeddedAssets>(built);
  // Every call from a page goes through the page permission set; the shell has one web view
  // per window, named as the window.
  startup.admission = [built](std::string_view window, std::string_view origin,
                              std::string_view command) -> std::optional<std::string> {
    // The sense turns round here: nullopt means the call may go on, a string is the reason for
    // refusing it.
    auto admitted = built->permissions.admit(context::CommandCall{command, window, window, origin, {}});
    if (admitted) return std::nullopt;
    return admitted.error().message;
  };
  // The paths are resolved when this is called, not while the context is built, so a failure
  // surfaces with the caller. The desktop keeps its own "desktop" folder under the data directory.
  startup.data_directory = []() -> support::Expected<std::filesystem::path, std::string> {
    auto paths = orbivel_agent::runtime::Paths::resolve();
    if (!paths) return support::unexpected(paths.error().message);
    return paths->data_dir / "desktop";
  };
  startup.open_url = open_in_browser;
  return startup;
}

// Passed between main and the context thread without a lock: the thread writes it, and main reads
// it only after pthread_join. It lives on main's stack, so main must not leave before the join.
struct ContextThread {
  main::Startup startup;
  bool made = false;
};

void* run_context(void* data) {
  auto* context = static_cast<ContextThread*>(data);
  context->startup = make_context();
  // Set last, so true means that startup is complete.
  context->made = true;
  return nullptr;
}

}  // namespace

// Builds the context, then the app, then the commands, and enters the app's loop last. A context
// that cannot be made ends the program with 101; otherwise the exit status is what run returns.
int main() {
  // The context is large; it is built on a thread with a stack of its own size.
  ContextThread context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_stack_bytes);
  pthread_t thread;
  if (int error = pthread_create(&thread, &attributes, run_context, &context); error != 0) {
    support::log::line("unable to create thread with 8MiB stack: {}", std::strerror(error));
    return 101;
  }
  pthread_attr_destroy(&attributes);
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!context.made) {
    support::log::line("The application context failed during creation");
    return 101;
  }

  // The id is read before the next line moves startup away.
  shell::App app(shell::AppSettings{context.startup.context.application_id});
  auto dispatcher = main::install(app, std::move(context.startup));

  // The hosted account, kept in the system's credential store.
  auto accounts = std::make_shared<account::AccountState>(account::AccountEnvironment{
      account::make_secret_service_store(), app.blocking_executor(), account::hosted::Settings{}});
  // The app and the restore command share this one account state.
  app.manage(accounts);
  // The coroutine reads accounts from the closure, not from a copy in its own frame, so the
  // closure has to outlive a restore that is still running.
  dispatcher->set_async("desktop_account_restore",
                        [accounts](main::Call) -> boost::asio::awaitable<main::Result> {
                          auto restored = co_await account::restore(*accounts);
                          if (!restored) co_return main::failure(restored.error());
                          co_return main::ok(*restored);
                        });
  main::register_transport_commands(
      *dispatcher, orbivel_desktop::transport::Transport::make(app.executor(), {}, {}));
  return app.run();
}
