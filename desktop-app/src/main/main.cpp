// orbivel-desktop: the desktop window around the embedded page.
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "main/startup.hpp"
#include "runtime/paths.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

extern char** environ;

namespace {

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// A page shown when the front end was not built into this tree.
class PlaceholderAssets final : public shell::AssetSource {
 public:
  std::optional<shell::Asset> find(std::string_view) const override {
    static constexpr std::string_view page =
        "<!doctype html><meta charset=\"utf-8\"><title>Orbivel</title>"
        "<p>The Orbivel front end is not part of this build.</p>";
    return shell::Asset{"text/html", {}, page, nullptr};
  }
};

// Starts the first opener found on the PATH and reaps it on a thread of its own.
support::Expected<void, std::string> open_in_browser(std::string_view url) {
  std::string text(url);
  char opener[] = "xdg-open";
  char* argv[] = {opener, text.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) {
    return support::unexpected(std::string("Could not open browser"));
  }
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

main::Startup make_context() {
  main::Startup startup;
  startup.context.application_id = "app.orbivel.desktop";
  startup.context.window =
      shell::WindowConfig{"main", "index.html", "Orbivel", 1280, 850, 800, 600};
#ifdef ORBIVEL_FRONTEND_DIST
  if (std::filesystem::is_regular_file(std::filesystem::path(ORBIVEL_FRONTEND_DIST) /
                                       "index.html")) {
    startup.assets = std::make_shared<shell::DirectoryAssetSource>(ORBIVEL_FRONTEND_DIST);
  }
#endif
  if (!startup.assets) startup.assets = std::make_shared<PlaceholderAssets>();
  startup.data_directory = []() -> support::Expected<std::filesystem::path, std::string> {
    auto paths = orbivel_agent::runtime::Paths::resolve();
    if (!paths) return support::unexpected(paths.error().message);
    return paths->data_dir / "desktop";
  };
  startup.open_url = open_in_browser;
  return startup;
}

struct ContextThread {
  main::Startup startup;
  bool made = false;
};

void* run_context(void* data) {
  auto* context = static_cast<ContextThread*>(data);
  context->startup = make_context();
  context->made = true;
  return nullptr;
}

}  // namespace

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

  shell::App app(shell::AppSettings{context.startup.context.application_id});
  main::install(app, std::move(context.startup));
  return app.run();
}
