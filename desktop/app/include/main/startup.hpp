// The program's start: the hooks over the assembled parts, then the setup that makes the desktop
// data directory and the primary window.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "main/parts.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"
#include "support/expected.hpp"

namespace orbivel_desktop::main {

struct Startup {
  std::shared_ptr<shell::AssetSource> assets;
  // Which command a page may call (the context's permission set); every command when empty.
  shell::Admission admission;
  // The agent's data directory joined with "desktop", or why it is not known (its message is
  // what start-up reports under "storage.lookup"). Unset in the program: the agent found beside
  // it answers its `paths` query. A test's lookup runs on the blocking pool while start-up waits.
  std::function<support::Result<std::filesystem::path>()> data_directory;
  // Told as each step of the setup ends ("setup began", "data directory", "window created"), on
  // the main thread; unset in the program (the launch benchmark's test build notes the times).
  std::function<void(std::string_view step)> step_done;
};

// Installs the assets, the admission, the dialogs, and the setup, window and second-launch
// hooks over `parts` (main::assemble made them). Before the loop runs.
//
// The window hook is the one place that ends a window's work. A page that starts loading or a
// window that is destroyed: its dropped-file grant and its attachment presentations at once,
// then one task, in this order, for its pending sign-in, its pairing invitation and its sockets
// and transfers. A close request keeps the window (the lifecycle hides or minimizes it) and its
// connections, and withdraws only its pairing invitation.
void install(const Parts& parts, Startup startup);

// The desktop data directory, looked up once. install() starts the lookup before the loop runs,
// so that the agent's `paths` query overlaps the window system's start, unless another instance
// already runs (this launch will most likely only activate it); the setup then starts it if it
// has not started.
class DataDirectoryLookup {
 public:
  using Answer = support::Result<std::filesystem::path>;
  // `start` begins the lookup and answers its future.
  explicit DataDirectoryLookup(std::function<std::shared_future<Answer>()> start);
  // Starts the lookup unless it has started.
  void start();
  // Starts it if need be, then blocks until it answers.
  Answer get();

 private:
  std::function<std::shared_future<Answer>()> start_;
  std::once_flag started_;
  std::shared_future<Answer> answer_;
};

// The setup hook: the desktop data directory (created, then set to 0700 every time), the
// window storage, the primary window.
support::Result<void> setup(const Parts& parts, const Startup& startup,
                            DataDirectoryLookup& lookup);

}  // namespace orbivel_desktop::main
