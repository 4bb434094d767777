// Native dialogs behind an interface, so tests can answer them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace orbivel_desktop::shell {

class App;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A folder chosen by the person, parented to the window of `window_label`; nothing when the
  // dialog was cancelled.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder(
      std::string window_label) = 0;
  // A path to save `suggested_name` at; nothing when cancelled. The dialog asks before it lets
  // an existing file be chosen.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> save_file(
      std::string window_label, std::string suggested_name) = 0;
};

// The GTK file choosers, run on the main thread.
std::shared_ptr<Dialogs> native_dialogs(App& app);

}  // namespace orbivel_desktop::shell
