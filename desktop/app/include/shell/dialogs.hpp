// Native dialogs behind an interface, so tests can answer them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"

namespace orbivel_desktop::shell {

class App;

// What the person chose: a local path, nothing when the dialog was dismissed, or
// "dialog.not_local" when the chosen location lies outside the local file system.
using DialogChoice = support::Result<std::optional<std::filesystem::path>>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A folder chosen by the person, parented to the window of `window_label` and titled "Choose
  // a workspace folder".
  virtual boost::asio::awaitable<DialogChoice> pick_folder(std::string window_label) = 0;
  // A path to save `suggested_name` at, titled "Save a copy". The dialog asks before it lets an
  // existing file be chosen.
  virtual boost::asio::awaitable<DialogChoice> save_file(std::string window_label,
                                                         std::string suggested_name) = 0;
};

// The GTK file choosers, run on the main thread.
std::shared_ptr<Dialogs> native_dialogs(App& app);

}  // namespace orbivel_desktop::shell
