// orbivel-desktop-bridge: the desktop's commands without a window, for browser tests.
//
//   orbivel-desktop-bridge [--port <n>] [--fixture] [--secret-service]
//                          [--control-plane <base address> --trust <pem file>]
//                          [--sign-in-port <n>]
//                          [--saved-account <file>] [--invite-on-listener]
//                          [--release-catalog <base address> --release-trust <pem file>
//                           --updater-key <file> [--appimage <file>]]
//
// Serves the page packed into the program (or, with --fixture, the tests' fixture page) with its
// policy on http://127.0.0.1:<port>/, and on "/bridge" of that origin a websocket over which the
// page calls the real dispatcher with the bodies the desktop program registers. The saved account
// lives in memory unless --secret-service names the system's credential store. Addresses the page
// asks to open in a browser are printed as "open <url>". --control-plane and --trust point the
// hosted account at a test's stand-in, trusting only the certificates of the file.
// --sign-in-port puts the browser sign-in's listener on another port than the program's fixed
// one (0: any free port), so a browser test does not meet whatever else binds that one.
// --saved-account starts the in-memory store with the entry a finished sign-in leaves (the file
// holds its text, as the stand-in made it). --invite-on-listener lets a machine without a LAN
// pair: an invitation names the agent's own listener when the agent reports no LAN address.
// --release-catalog points the update commands at a test's release catalog (the build's own
// version running), trusting only the certificates of --release-trust and checking downloads
// against the minisign public key whose base64 --updater-key holds; --appimage makes it an
// AppImage installation of that file. Each connected page counts as one open window, and the
// restart an installation asks for is printed as "exit <code>" instead of taken. Prints
// "listening on http://127.0.0.1:<port>/" once it accepts connections; ends on SIGTERM or SIGINT,
// stopping the agent a page started.
#include <glib-unix.h>
#include <glib.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "account/account.hpp"
#include "account/credential_store.hpp"
#include "bridge/bridge.hpp"
#include "bridge/server.hpp"
#include "context/app_configuration.hpp"
#include "context/asset_server.hpp"
#include "main/register_all.hpp"
#include "support/log.hpp"

namespace {

namespace asio = boost::asio;
namespace bridge = orbivel_desktop::bridge;
namespace context = orbivel_desktop::context;
namespace main = orbivel_desktop::main;
namespace shell = orbivel_desktop::shell;
namespace account = orbivel_desktop::account;

bridge::HttpAnswer serve_page(const context::ApplicationContext& built, std::string_view path) {
  auto served = context::serve_asset(built, path);
  if (!served) {
    return bridge::HttpAnswer{
        404, {{"Content-Type", "text/plain; charset=utf-8"}}, served.error().message};
  }
  return bridge::HttpAnswer{200, std::move(served->headers),
                            std::string(served->body.begin(), served->body.end())};
}

// The whole of a file the test handed over; false, said on the error stream, when it is empty or
// cannot be read.
bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (text.empty()) std::fprintf(stderr, "orbivel-desktop-bridge: cannot read %s\n", path.c_str());
  return !text.empty();
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  bool fixture = false;
  bool secret_service = false;
  std::string control_plane;
  std::string trust_file;
  std::optional<unsigned short> sign_in_port;
  std::string saved_account_file;
  bool invite_on_listener = false;
  std::string release_catalog;
  std::string release_trust_file;
  std::string updater_key_file;
  std::optional<std::string> appimage;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (arg == "--fixture") {
      fixture = true;
    } else if (arg == "--secret-service") {
      secret_service = true;
    } else if (arg == "--control-plane" && i + 1 < argc) {
      control_plane = argv[++i];
    } else if (arg == "--trust" && i + 1 < argc) {
      trust_file = argv[++i];
    } else if (arg == "--sign-in-port" && i + 1 < argc) {
      sign_in_port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (arg == "--saved-account" && i + 1 < argc) {
      saved_account_file = argv[++i];
    } else if (arg == "--invite-on-listener") {
      invite_on_listener = true;
    } else if (arg == "--release-catalog" && i + 1 < argc) {
      release_catalog = argv[++i];
    } else if (arg == "--release-trust" && i + 1 < argc) {
      release_trust_file = argv[++i];
    } else if (arg == "--updater-key" && i + 1 < argc) {
      updater_key_file = argv[++i];
    } else if (arg == "--appimage" && i + 1 < argc) {
      appimage = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: orbivel-desktop-bridge [--port <n>] [--fixture] [--secret-service]\n"
                   "         [--control-plane <base address> --trust <pem file>]\n"
                   "         [--sign-in-port <n>]\n"
                   "         [--saved-account <file>] [--invite-on-listener]\n"
                   "         [--release-catalog <base address> --release-trust <pem file>\n"
                   "          --updater-key <file> [--appimage <file>]]\n");
      return 2;
    }
  }
  if (!release_catalog.empty() && (release_trust_file.empty() || updater_key_file.empty())) {
    std::fprintf(stderr,
                 "orbivel-desktop-bridge: --release-catalog needs --release-trust and "
                 "--updater-key\n");
    return 2;
  }
  if (release_catalog.empty() &&
      (!release_trust_file.empty() || !updater_key_file.empty() || appimage)) {
    std::fprintf(stderr, "orbivel-desktop-bridge: the update options need --release-catalog\n");
    return 2;
  }
  if (control_plane.empty() != trust_file.empty()) {
    std::fprintf(stderr, "orbivel-desktop-bridge: --control-plane and --trust go together\n");
    return 2;
  }
  if (secret_service && !saved_account_file.empty()) {
    std::fprintf(stderr, "orbivel-desktop-bridge: --saved-account needs the in-memory store\n");
    return 2;
  }
  std::string trust_pem;
  if (!trust_file.empty() && !read_file(trust_file, trust_pem)) return 1;
  std::string saved_account;
  if (!saved_account_file.empty() && !read_file(saved_account_file, saved_account)) return 1;
  std::string release_trust;
  if (!release_trust_file.empty() && !read_file(release_trust_file, release_trust)) return 1;
  std::string updater_key;
  if (!updater_key_file.empty() && !read_file(updater_key_file, updater_key)) return 1;

  const auto built = std::make_shared<const context::ApplicationContext>(
      context::build_context(fixture ? context::fixture_assets() : context::embedded_assets()));

  // The pages' sockets belong to this context. It is made before everything that can hold a page
  // (the application's queues, `pages`), so it goes last: a socket then never outlives it.
  asio::io_context io(1);
  shell::App app(shell::AppSettings{built->config.identifier + ".bridge"});
  // The same permission set as the program's windows, for the one window the page stands in for.
  app.set_admission(main::page_admission(built));
  main::Services services;
  services.context.application_id = built->config.identifier;
  shell::WindowConfig window{std::string(bridge::window_label), "index.html", "Orbivel"};
  for (const auto& configured : built->config.windows) {
    if (configured.label != bridge::window_label) continue;
    window.title = configured.title;
    window.width = static_cast<int>(configured.width);
    window.height = static_cast<int>(configured.height);
  }
  services.context.window = window;
  bridge::Bridge pages(app, window);
  if (secret_service) {
    services.credentials = account::make_secret_service_store();
  } else {
    auto memory = std::make_shared<account::MemoryCredentialStore>();
    if (!saved_account.empty()) {
      auto name = account::entry(*memory);
      if (!name) {
        std::fprintf(stderr, "orbivel-desktop-bridge: %s\n", name.error().message.c_str());
        return 1;
      }
      memory->plant(*name, std::move(saved_account));
    }
    services.credentials = std::move(memory);
  }
  services.invite_on_listener = invite_on_listener;
  if (sign_in_port) services.sign_in.port = *sign_in_port;
  services.open_url = [](std::string_view url) -> support::Result<void> {
    support::log::write_stdout_line("open " + std::string(url));
    return {};
  };
  if (!control_plane.empty()) {
    services.hosted.base_url = control_plane;
    services.hosted.trust_anchors_pem = std::move(trust_pem);
  }
  services.window_count = [&pages]() -> boost::asio::awaitable<std::uint32_t> {
    co_return pages.page_count();
  };
  if (!release_catalog.empty()) {
    services.updates.catalog_base = std::move(release_catalog);
    services.updates.trust_anchors_pem = std::move(release_trust);
    while (!updater_key.empty() && std::isspace(static_cast<unsigned char>(updater_key.back()))) {
      updater_key.pop_back();
    }
    services.updates.public_key = std::move(updater_key);
    services.updates.running_version = built->package.version_text;
    services.updates.appimage = std::move(appimage);
  }
  // A restart would end the bridge under the test: it is said instead.
  app.set_exit_hook([](shell::App&, int code) {
    support::log::write_stdout_line("exit " + std::to_string(code));
    return false;
  });
  const main::Parts parts = main::assemble(app, std::move(services));

  asio::ip::tcp::acceptor acceptor(io);
  try {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const boost::system::system_error& error) {
    std::fprintf(stderr, "orbivel-desktop-bridge: %s\n", error.what());
    return 1;
  }
  bridge::ServerHandlers handlers;
  handlers.serve = [&built](std::string_view path) { return serve_page(*built, path); };
  handlers.opened = [&pages](const std::shared_ptr<bridge::Peer>& peer) { pages.opened(peer); };
  handlers.closed = [&pages](const std::shared_ptr<bridge::Peer>& peer) { pages.closed(peer); };
  handlers.message = [&pages](const std::shared_ptr<bridge::Peer>& peer, std::string data,
                              bool binary) { pages.take(peer, data, binary); };
  bridge::serve(acceptor, bridge::ServerSettings{}, std::move(handlers));

  support::log::write_stdout_line(
      "listening on http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  std::thread network([&io] { io.run(); });

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);

  // The program's orderly end without its windows: no page is served any more, sign-ins and
  // sockets end and the agent a page started stops, so the runtime's work runs out and the
  // application can go.
  io.stop();
  network.join();
  app.spawn([](main::Parts parts, GMainLoop* loop) -> boost::asio::awaitable<void> {
    co_await parts.accounts->cancel_pending();
    co_await parts.pairings->cancel_all();
    parts.sockets->close_matching(std::nullopt);
    if (auto stopped = co_await parts.agent->stop(); !stopped) {
      support::log::line("orbivel-desktop-bridge: the agent did not stop: {}",
                         stopped.error().message);
    }
    parts.app->post_to_main([loop] { g_main_loop_quit(loop); });
  }(parts, loop));
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
