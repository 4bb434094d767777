/*
 * Shows the native GTK choosers for a folder or a save location. Each coroutine hands its work to
 * the main thread, where the dialog runs until the user answers, and then awaits the result. A
 * choice is a path, an error for a location without a local path, or nothing when the user
 * cancels.
 */
#include "shell/internal.hpp"

namespace orbivel_desktop::shell {

namespace {

// The chosen location as a local path (a portal or a network folder may name one that is not);
// takes the reference.
DialogChoice chosen_path(GFile* file) {
  if (file == nullptr) return std::nullopt;
  DialogChoice result = std::nullopt;
  if (char* path = g_file_get_path(file)) {
    result = std::filesystem::path(path);
    g_free(path);
  } else {
    char* uri = g_file_get_uri(file);
    // The message copies the URI, so the string can be freed right after; g_free accepts null.
    result =
        support::fail("dialog.not_local", "The chosen location " + std::string(uri ? uri : "") +
                                              " is not a local path");
    g_free(uri);
  }
  g_object_unref(file);
  return result;
}

class NativeDialogs final : public Dialogs {
 public:
  explicit NativeDialogs(App& app) : app_(app) {}

  boost::asio::awaitable<DialogChoice> pick_folder(std::string window_label) override {
    // Made apart from the co_await: g++ 12 destroys a closure made inside one twice.
    auto asked = app_.run_on_main([this, window_label] {
      return run(window_label, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose a workspace folder",
                 "");
    });
    auto chosen = co_await std::move(asked);
    // A job that brought back no answer counts as a cancelled dialog.
    co_return chosen ? std::move(*chosen) : DialogChoice(std::nullopt);
  }

  boost::asio::awaitable<DialogChoice> save_file(std::string window_label,
                                                 std::string suggested_name) override {
    auto asked = app_.run_on_main([this, window_label, suggested_name] {
      return run(window_label, GTK_FILE_CHOOSER_ACTION_SAVE, "Save a copy", suggested_name);
    });
    auto chosen = co_await std::move(asked);
    co_return chosen ? std::move(*chosen) : DialogChoice(std::nullopt);
  }

 private:
  DialogChoice run(const std::string& window_label, GtkFileChooserAction action, const char* title,
                   const std::string& suggested_name) {
    // Looked up by label only now, on the main thread, because the window may have gone since the
    // call; the dialog then opens without a parent.
    Window* parent = app_.window(window_label);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title, parent ? parent->impl().window : nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!suggested_name.empty())
        gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    }
    DialogChoice result = std::nullopt;
    // This runs a nested main loop, so other events, even the closing of the parent window, are
    // handled while it waits. Nothing below uses the parent again.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      result = chosen_path(gtk_file_chooser_get_file(chooser));
    }
    // The chooser is the same object as the dialog, so the file has to be fetched before this
    // release.
    g_object_unref(dialog);
    return result;
  }

  // Held by reference, so the App must outlive this object; the queued jobs capture this and need
  // the object alive too.
  App& app_;
};

}  // namespace

std::shared_ptr<Dialogs> native_dialogs(App& app) {
  return std::make_shared<NativeDialogs>(app);
}

}  // namespace orbivel_desktop::shell
