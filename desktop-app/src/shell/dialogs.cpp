/*
 * Shows GTK's native folder and save dialogs for a window. Both coroutines send run to the main
 * thread, where GTK must be used, and wait for its path there.
 */
#include "shell/internal.hpp"

namespace orbivel_desktop::shell {

namespace {

class NativeDialogs final : public Dialogs {
 public:
  explicit NativeDialogs(App& app) : app_(app) {}

  boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder(
      std::string window_label) override {
    // Made apart from the co_await: g++ 12 destroys a closure made inside one twice.
    auto asked = app_.run_on_main([this, window_label] {
      return run(window_label, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "");
    });
    auto chosen = co_await std::move(asked);
    // Two layers of optional: an empty outer one means that the main-thread call gave no value, an
    // empty inner one that nothing was picked. The caller sees nullopt for both.
    co_return chosen ? *chosen : std::nullopt;
  }

  boost::asio::awaitable<std::optional<std::filesystem::path>> save_file(
      std::string window_label, std::string suggested_name) override {
    auto asked = app_.run_on_main([this, window_label, suggested_name] {
      return run(window_label, GTK_FILE_CHOOSER_ACTION_SAVE, suggested_name);
    });
    auto chosen = co_await std::move(asked);
    co_return chosen ? *chosen : std::nullopt;
  }

 private:
  std::optional<std::filesystem::path> run(const std::string& window_label,
                                           GtkFileChooserAction action,
                                           const std::string& suggested_name) {
    // Looked up on the main thread when the dialog opens; if the window has gone, the dialog opens
    // without a parent.
    Window* parent = app_.window(window_label);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, parent ? parent->impl().window : nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!suggested_name.empty())
        gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    }
    std::optional<std::filesystem::path> result;
    // Runs a nested main loop until the user responds, so other events are still handled
    // meanwhile.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // The name is null when the choice has no local path; otherwise it is ours to free.
      if (char* file = gtk_file_chooser_get_filename(chooser)) {
        result = std::filesystem::path(file);
        g_free(file);
      }
    }
    g_object_unref(dialog);
    return result;
  }

  App& app_;
};

}  // namespace

std::shared_ptr<Dialogs> native_dialogs(App& app) {
  return std::make_shared<NativeDialogs>(app);
}

}  // namespace orbivel_desktop::shell
