// orbivel-desktop: the desktop window around the embedded page.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "account/credential_store.hpp"
#include "context/app_configuration.hpp"
#include "context/asset_table.hpp"
#include "host/shell_environment.hpp"
#include "main/desktop_commands.hpp"
#include "main/page_assets.hpp"
#include "main/register_all.hpp"
#include "main/startup.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "support/log.hpp"

#ifdef ORBIVEL_DESKTOP_TEST_BUILD
#include "test_build.hpp"
#endif

namespace {

namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace context = orbivel_desktop::context;
namespace account = orbivel_desktop::account;
namespace updates = orbivel_desktop::updates;

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

struct ContextThread {
  main::DesktopContext context;
  main::Startup startup;
  updates::UpdateSettings updates;
  bool made = false;
};

// An AppImage installation when $APPIMAGE is set, even empty.
void make_context(ContextThread& made) {
  updates::UpdateSettings& update = made.updates;
  auto built = std::make_shared<const context::ApplicationContext>(
      context::build_context(context::embedded_assets()));
  update.running_version = built->package.version_text;
  update.public_key = built->config.updater.pubkey;
  if (const char* appimage = std::getenv("APPIMAGE")) update.appimage = appimage;
  main::DesktopContext& context = made.context;
  context.application_id = built->config.identifier;
  for (const auto& window : built->config.windows) {
    if (window.label != "main") continue;
    context.window = shell::WindowConfig{window.label,
                                         window.url,
                                         window.title,
                                         static_cast<int>(window.width),
                                         static_cast<int>(window.height),
                                         static_cast<int>(window.min_width),
                                         static_cast<int>(window.min_height)};
  }
  if (!context.window) {
    context.window = shell::WindowConfig{"main", "index.html", "Orbivel", 1280, 850, 800, 600};
  }
  made.startup.assets = main::page_assets(built);
  // Every call from a page goes through the page permission set.
  made.startup.admission = main::page_admission(built);
  // The data directory stays unset: the agent's own paths query names it.
}

void* run_context(void* data) {
  auto* context = static_cast<ContextThread*>(data);
  make_context(*context);
  context->made = true;
  return nullptr;
}

#ifdef ORBIVEL_DESKTOP_TEST_BUILD
void stamp(std::string_view step) {
  orbivel_desktop::journey::stamp(step);
}
#else
void stamp(std::string_view) {}
#endif

}  // namespace

int main() {
  stamp("main");
  // First, before any other thread exists: everything the desktop starts (the agent, its paths
  // query, the system openers) runs in the user's login-shell environment.
  orbivel_desktop::host::shell_environment::import();
  stamp("environment imported");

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
  stamp("context built");

  shell::AppSettings settings{context.context.application_id};
#ifdef ORBIVEL_DESKTOP_TEST_BUILD
  orbivel_desktop::journey::apply(settings);
  orbivel_desktop::journey::apply(context.startup);
#endif
  shell::App app(std::move(settings));

  // Every part and its commands; the test bridge assembles the same, without the window's own
  // commands and the lifecycle, which need the program's windows.
  main::Services services{account::make_secret_service_store(),
                          orbivel_desktop::host::shell_environment::open_url};
  services.updates = context.updates;
  services.context = context.context;
  services.desktop = main::DesktopCommandsSettings{.icon = context::embedded_window_icon()};
#ifdef ORBIVEL_DESKTOP_TEST_BUILD
  orbivel_desktop::journey::apply(services);
#endif
  const main::Parts parts = main::assemble(app, std::move(services));
  main::install(parts, std::move(context.startup));
#ifdef ORBIVEL_DESKTOP_TEST_BUILD
  orbivel_desktop::journey::watch(app);
#endif
  stamp("parts assembled");
  const int code = app.run();
  if (code != shell::restart_exit_code) return code;
  // An installed update: the new AppImage takes this process's place.
  if (context.updates.appimage && !context.updates.appimage->empty()) {
    std::string program = *context.updates.appimage;
    char* argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
    support::log::line("Could not restart Orbivel: {}", std::strerror(errno));
  }
  return 0;
}
