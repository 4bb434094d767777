/*
 * Wires the window, clipboard, file and attachment commands to the shell, and builds the lifecycle
 * that owns the tray menu and the quit. Files dropped on a window are first granted to that window
 * by the drop hook and can then be claimed by its read command. Slow file work goes to the
 * blocking pool, and answers are built directly as JSON text. The lifecycle has to be in the parts
 * before the commands are registered, since its installation is hooked into the app's setup there.
 */
#include "main/desktop_commands.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "host/shell_environment.hpp"
#include "main/parts.hpp"
#include "main/windows.hpp"
#include "shell/file_drop.hpp"
#include "shell/presentations.hpp"
#include "support/async/offload.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/timeout.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::main {

namespace {

using Clock = std::chrono::steady_clock;
using Files = support::Result<std::vector<shell::DroppedFile>>;

// Relative or empty values are passed over. With XDG_CACHE_HOME set to "cache" and HOME to
// "/home/u", the id "orbivel" gives "/home/u/.cache/orbivel". If neither variable is absolute the
// path is empty, and callers must test for that before appending to it.
std::filesystem::path user_cache_directory(const std::string& application_id) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / application_id;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".cache" / application_id;
  return {};
}

std::string files_json(const std::vector<shell::DroppedFile>& files) {
  std::string text;
  shell::write_dropped_files(files, text);
  return text;
}

// The files read on the blocking pool, or nothing when `deadline` passed first (the read then
// ends on its own and its result is dropped).
boost::asio::awaitable<std::optional<Files>> read_files_until(boost::asio::any_io_executor pool,
                                                              std::vector<std::string> paths,
                                                              Clock::time_point deadline) {
  auto [sender, receiver] = support::async::make_oneshot<Files>();
  // The sender is shared because the posted job may outlive this coroutine: after a timeout the
  // job still has a valid place to send its result.
  auto slot = std::make_shared<support::async::OneshotSender<Files>>(std::move(sender));
  boost::asio::post(
      pool, [slot, paths = std::move(paths)] { slot->send(shell::read_dropped_files(paths)); });
  // Clamped so that a deadline already passed gives a zero wait, not a negative one. With a limit
  // of 5 s and 3 s spent on the clipboard, 2 s are left for the files.
  auto remaining = std::max(Clock::duration::zero(), deadline - Clock::now());
  auto received = co_await support::async::with_timeout(receiver.receive(), remaining);
  // Three layers are unwrapped here: no outer value means the time ran out, no inner value means
  // the sender went away without sending, and what is left is the read's own result, which may
  // itself be an error.
  if (!received) co_return std::nullopt;
  if (!*received)
    co_return Files(support::fail("files.unreadable", "Could not read the pasted files"));
  co_return std::move(**received);
}

// Writes an object with the same three keys whatever was found. The caller passes at most one
// non-null pointer; the others become an empty array for files and null for image and text, so an
// empty clipboard reads {"files":[],"image":null,"text":null}.
std::string clipboard_json(const std::vector<shell::DroppedFile>* files, const std::string* png,
                           const std::string* text) {
  std::string out = "{\"files\":";
  if (files) {
    shell::write_dropped_files(*files, out);
  } else {
    out += "[]";
  }
  out += ",\"image\":";
  if (png) {
    out += '[';
    for (std::size_t i = 0; i < png->size(); ++i) {
      if (i) out += ',';
      // Through unsigned char first, as plain char may be signed: the byte 0x89 that opens a PNG
      // must come out as 137, not -119.
      out += std::to_string(static_cast<unsigned char>((*png)[i]));
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"text\":";
  if (text) {
    support::json::write_string(*text, out);
  } else {
    out += "null";
  }
  return out + "}";
}

boost::asio::awaitable<Result> read_clipboard(shell::App& app,
                                              shell::clipboard::ReadLimits limits) {
  namespace clipboard = shell::clipboard;
  // Fixed before the clipboard is touched, so that reading the clipboard and then the files it
  // names share one time limit.
  const auto deadline = Clock::now() + limits.timeout;
  clipboard::Schedule schedule = [&app](std::function<void()> job) -> support::Result<void> {
    // A refused post means that the job will not run, so it is reported as an error and not left
    // for the reader to wait on.
    if (!app.post_to_main(std::move(job))) {
      return support::fail("app.ended", "the application has ended");
    }
    return {};
  };
  auto content = co_await clipboard::read(schedule, limits, app.blocking_executor());
  if (!content) co_return failure(content.error().text());
  if (auto* files = std::get_if<clipboard::Files>(&*content)) {
    auto read = co_await read_files_until(app.blocking_executor(), files->paths, deadline);
    // The same timeout sentence as the clipboard's own, so the page can't tell which of the two
    // steps was slow.
    if (!read) co_return failure(clipboard::Error{clipboard::Error::Kind::timed_out}.text());
    if (!*read) co_return failure(read->error());
    co_return clipboard_json(&**read, nullptr, nullptr);
  }
  if (auto* png = std::get_if<clipboard::Png>(&*content)) {
    co_return clipboard_json(nullptr, &png->bytes, nullptr);
  }
  if (auto* text = std::get_if<std::string>(&*content)) {
    co_return clipboard_json(nullptr, nullptr, text);
  }
  co_return clipboard_json(nullptr, nullptr, nullptr);
}

// The quit's steps: the settings' own, the parts' where the settings leave one empty.
shell::QuitSteps quit_steps(const Parts& parts, shell::QuitSteps steps) {
  // Set even if the settings bring their own. It waits for the running operation to let go of the
  // lock, then sets closing under it, so an agent command that gets the lock later is refused. The
  // guard is returned as an opaque pointer, and the lock stays taken until the last copy of that
  // pointer is gone.
  steps.hold_operation = [updates =
                              parts.updates]() -> boost::asio::awaitable<std::shared_ptr<void>> {
    auto guard = co_await updates->operation.lock();
    if (!guard) co_return nullptr;
    updates->closing = true;
    co_return std::make_shared<support::async::AsyncLock::Guard>(std::move(*guard));
  };
  if (!steps.cancel_sign_in) {
    steps.cancel_sign_in = [accounts = parts.accounts] { return accounts->cancel_pending(); };
  }
  if (!steps.cancel_pairing) {
    steps.cancel_pairing = [registration = parts.registration, pairings = parts.pairings] {
      registration->closing.send(true);
      return pairings->cancel_all();
    };
  }
  if (!steps.close_transport) {
    // The close itself is synchronous; the coroutine form is there to fit the step's awaitable
    // type.
    steps.close_transport = [sockets = parts.sockets]() -> boost::asio::awaitable<void> {
      sockets->close_matching(std::nullopt);
      co_return;
    };
  }
  if (!steps.stop_agent) {
    // Stops the agent directly and not through its command, which refuses to run once closing is
    // set. The answer is nullopt on success and the error's message on failure.
    steps.stop_agent = [agent =
                            parts.agent]() -> boost::asio::awaitable<std::optional<std::string>> {
      auto stopped = co_await agent->stop();
      if (!stopped) co_return stopped.error().message;
      co_return std::nullopt;
    };
  }
  return steps;
}

std::filesystem::path cache_directory(const Parts& parts, const DesktopCommandsSettings& settings) {
  // A directory from the settings is taken as it is, even an empty path; the environment is
  // consulted only if none was set.
  if (settings.cache_directory) return *settings.cache_directory;
  return user_cache_directory(parts.context ? parts.context->application_id : "orbivel");
}

}  // namespace

std::shared_ptr<shell::Lifecycle> make_lifecycle(const Parts& parts,
                                                 const DesktopCommandsSettings& settings) {
  shell::App& app = *parts.app;
  auto cache = cache_directory(parts, settings);
  shell::LifecycleSettings lifecycle_settings = settings.lifecycle;
  if (settings.icon) {
    shell::WindowIcon icon;
    icon.width = settings.icon->width;
    icon.height = settings.icon->height;
    // Copies the pixel bytes unchanged into the icon's char buffer; the cast alters the pointer
    // type, not the data.
    icon.rgba.assign(reinterpret_cast<const char*>(settings.icon->rgba.data()),
                     settings.icon->rgba.size());
    lifecycle_settings.icon = std::move(icon);
  }
  // A directory chosen in the settings wins. With no cache directory known it stays empty, as
  // appending to an empty path would give the relative path "tray".
  if (lifecycle_settings.icon_directory.empty() && !cache.empty()) {
    lifecycle_settings.icon_directory = cache / "tray";
  }
  // The menu's window requests hold the parts without the lifecycle, which holds the menu.
  Parts windows = parts;
  // Clearing the pointer in this copy is what keeps the lifecycle from owning itself through its
  // menu actions.
  windows.lifecycle = nullptr;
  shell::MenuActions actions;
  // The copy shares its name with the namespace, but lookup before "::" ignores variables, so
  // windows::request still finds the function.
  actions.new_window = [windows] { windows.app->spawn(windows::request(windows)); };
  actions.show_recent = [windows] { windows::show_recent(*windows.app, *windows.windows); };
  actions.show = [&app](std::string label) { windows::show(app, std::move(label)); };
  actions.identities = [desktop = parts.windows] { return desktop->identities(); };
  return std::make_shared<shell::Lifecycle>(app, std::move(lifecycle_settings), std::move(actions),
                                            quit_steps(parts, settings.quit));
}

// Call this once the parts are filled in: the closures copy the shared pointers they need, and a
// lifecycle put into the parts afterwards would not get its setup hook.
void register_desktop_commands(const Parts& parts, DesktopCommandsSettings settings) {
  shell::App& app = *parts.app;
  Dispatcher& dispatcher = *parts.dispatcher;
  const auto& drops = parts.drops;
  const auto& presentations = parts.presentations;
  auto cache = cache_directory(parts, settings);

  if (auto lifecycle = parts.lifecycle) {
    app.add_setup_hook([lifecycle, desktop = parts.windows](shell::App&) -> support::Result<void> {
      // The tray refresh is connected only after a successful install, so window changes can't
      // refresh a tray that was not set up.
      if (auto installed = lifecycle->install(); !installed) return installed;
      desktop->set_tray_refresh([lifecycle] { return lifecycle->refresh_tray(); });
      return {};
    });
  }
  app.set_drop_hook(
      [drops](shell::App&, shell::Window& window, const std::vector<std::string>& paths) {
        // The grant is stored under the window's label, the key that the read command's claim uses
        // below.
        drops->grant(window.label(), paths);
      });
  dispatcher.set_async(
      "desktop_read_dropped_files", [drops](Call call) -> boost::asio::awaitable<Result> {
        const auto& paths = call.args.paths("paths");
        // The claim comes before the disk is touched: paths not granted to the calling window are
        // refused without being read.
        if (auto claimed = drops->claim(call.window, paths); !claimed) {
          co_return failure(claimed.error());
        }
        // Named, not a temporary of the co_await: g++ 12 would destroy such
        // a closure twice.
        auto work = [paths] { return shell::read_dropped_files(paths); };
        auto read =
            co_await support::async::offload(call.app->blocking_executor(), std::move(work));
        if (!read) co_return failure(read.error());
        co_return files_json(*read);
      });

  dispatcher.set_async("desktop_pick_workspace_folder",
                       [](Call call) -> boost::asio::awaitable<Result> {
                         auto dialogs = call.app->dialogs();
                         if (!dialogs) co_return failure("The folder dialog is unavailable.");
                         auto chosen = co_await dialogs->pick_folder(call.window);
                         if (!chosen) co_return failure(chosen.error());
                         // A dialog closed without a choice is not a failure: it answers null,
                         // while a chosen folder answers a JSON string.
                         if (!*chosen) co_return ok_null();
                         std::string path = (*chosen)->string();
                         // A path on Linux can hold arbitrary bytes, but JSON text has to be
                         // Unicode, so such a path is refused and not altered.
                         if (!support::encoding::is_valid_utf8(path)) {
                           co_return failure("The selected folder path is not UTF-8.");
                         }
                         std::string text;
                         support::json::write_string(path, text);
                         co_return text;
                       });

  dispatcher.set_async("desktop_read_clipboard",
                       [limits = settings.clipboard](Call call) -> boost::asio::awaitable<Result> {
                         co_return co_await read_clipboard(*call.app, limits);
                       });

  std::function<support::Result<void>(const std::filesystem::path&)> open_path =
      settings.open_path ? settings.open_path : [](const std::filesystem::path& path) {
        return host::shell_environment::open_path(path);
      };
  dispatcher.set_async(
      "desktop_present_attachment",
      [presentations, open_path, cache](Call call) -> boost::asio::awaitable<Result> {
        // The body can be dereferenced because the command is marked raw_body in the table, and
        // the dispatcher refuses such a call without one.
        auto request = shell::read_present_request(*call.body);
        if (!request) co_return failure(request.error());
        auto flag = presentations->begin(call.window, request->id);
        if (!flag) co_return failure("File presentation unavailable");
        shell::PresentEnvironment environment;
        // An empty cache path is passed on empty; appending to it would give a relative path that
        // depends on the working directory.
        environment.cache_directory = cache.empty() ? cache : cache / "attachment-view";
        environment.open_path = open_path;
        environment.dialogs = call.app->dialogs();
        environment.blocking = call.app->blocking_executor();
        // Copied now because the request is moved away below, and finish still needs the id.
        std::string id = request->id;
        support::Result<bool> outcome =
            support::fail("attachment.failed", "Could not present attachment");
        // An exception leaves outcome at the failure set above and lets control reach finish, so
        // the presentation begun for this window and id is ended on that path too.
        try {
          outcome = co_await shell::present_attachment(
              environment, call.window, flag, std::move(*request), std::move(call.body->bytes));
        } catch (const std::exception&) {
        }
        presentations->finish(call.window, id);
        if (!outcome) co_return failure(outcome.error());
        co_return std::string(*outcome ? "true" : "false");
      });

  // Being synchronous, it runs within dispatch and doesn't queue behind the presentation that it
  // cancels. The window is part of the key, so a page reaches the presentations of its own window.
  dispatcher.set_sync("desktop_cancel_attachment_presentation",
                      [presentations](Call& call) -> Result {
                        presentations->cancel(call.window, call.args.string("id"));
                        return ok_null();
                      });
}

}  // namespace orbivel_desktop::main
