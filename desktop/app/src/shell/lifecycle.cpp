/*
 * Puts the app's commands in a menu bar and a tray icon, and steers how the program quits. install
 * builds the menus, hooks into exit requests and ends with refresh_tray, which refills the window
 * lists. A click in either menu arrives in menu_event as a string id. Quitting goes through
 * exit_requested, which holds the exit back while request_quit runs the shutdown steps and then
 * lets the final request pass. The object must be owned by a shared_ptr before install, because
 * the exit hook and the coroutines take their references from it.
 */
#include "shell/lifecycle.hpp"

#include <dlfcn.h>

#include <set>

#include <utility>

#include "shell/internal.hpp"
#include "support/async/offload.hpp"
#include "support/log.hpp"

namespace orbivel_desktop::shell {

namespace {

constexpr const char* menu_action = "orbivel-menu";
constexpr const char* tray_id = "orbivel";
constexpr const char* tray_icon_name = "orbivel-tray";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// Accelerators name an action and its target in one string: the id x gives app.orbivel-menu::x.
// One action serves all the entries, so the target is what tells them apart.
std::string detailed_action(std::string_view id) {
  GVariant* target = g_variant_new_string(std::string(id).c_str());
  gchar* name = g_action_print_detailed_name((std::string("app.") + menu_action).c_str(), target);
  // A new GVariant is floating; sinking it first turns that into a real reference, which the unref
  // then drops.
  g_variant_unref(g_variant_ref_sink(target));
  std::string detailed = name;
  g_free(name);
  return detailed;
}

// The item takes over the floating target variant. The caller owns the returned item and must
// unref it.
GMenuItem* action_item(std::string_view label, std::string_view id) {
  GMenuItem* item = g_menu_item_new(std::string(label).c_str(), nullptr);
  g_menu_item_set_action_and_target_value(item, (std::string("app.") + menu_action).c_str(),
                                          g_variant_new_string(std::string(id).c_str()));
  return item;
}

void append_action(GMenu* menu, std::string_view label, std::string_view id) {
  GMenuItem* item = action_item(label, id);
  // GMenu copies the item's attributes, so the local item can be released straight after.
  g_menu_append_item(menu, item);
  g_object_unref(item);
}

// The indicator library, loaded at run time: the program runs without it.
struct Indicator {
  using New = void* (*)(const char*, const char*, int);
  using SetStatus = void (*)(void*, int);
  using SetMenu = void (*)(void*, GtkMenu*);
  using SetIconFull = void (*)(void*, const char*, const char*);
  using SetTitle = void (*)(void*, const char*);

  void* library = nullptr;
  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetTitle set_title = nullptr;  // optional
  void* indicator = nullptr;

  // Tries the names in order and keeps the first library that opens. The messages of the ones that
  // failed are joined with "; " and returned only if none opens. Four functions are required, so
  // after a successful load they can be called without a check, while set_title may still be null.
  support::Result<void> load(const std::vector<std::string>& names) {
    std::string errors;
    for (const auto& name : names) {
      // RTLD_NOW resolves the library's symbols at once, so one with unmet needs fails here, where
      // the next name still gets its turn, and not at a later call.
      library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library) break;
      const char* text = dlerror();
      if (!errors.empty()) errors += "; ";
      errors += text ? text : name + " could not be loaded";
    }
    if (!library)
      return support::fail("tray.unavailable",
                           errors.empty() ? std::string("no indicator library") : errors);
    make = reinterpret_cast<New>(dlsym(library, "app_indicator_new"));
    set_status = reinterpret_cast<SetStatus>(dlsym(library, "app_indicator_set_status"));
    set_menu = reinterpret_cast<SetMenu>(dlsym(library, "app_indicator_set_menu"));
    set_icon_full = reinterpret_cast<SetIconFull>(dlsym(library, "app_indicator_set_icon_full"));
    set_title = reinterpret_cast<SetTitle>(dlsym(library, "app_indicator_set_title"));
    if (!make || !set_status || !set_menu || !set_icon_full) {
      return support::fail("tray.unavailable", "the indicator library lacks a function it needs");
    }
    return {};
  }
};

}  // namespace

struct Lifecycle::Impl {
  // Referenced in install together with the creation of action; ~Lifecycle releases it, not ~Impl.
  GtkApplication* application = nullptr;
  // The model behind the Windows submenu, kept so that refresh_tray can refill it in place.
  GMenu* windows_menu = nullptr;
  GSimpleAction* action = nullptr;
  Indicator tray;
  // A reference of our own, taken in refresh_tray and dropped by the next refresh or by ~Impl.
  GtkMenu* tray_menu = nullptr;
  // Ids of the tray menu's items, by position; GTK holds the items themselves.
  std::vector<std::string> tray_ids;

  ~Impl() {
    if (tray_menu) g_object_unref(tray_menu);
    if (tray.indicator) g_object_unref(tray.indicator);
    if (windows_menu) g_object_unref(windows_menu);
    if (action) g_object_unref(action);
    // The library stays loaded: GLib types it registered cannot be unloaded.
  }
};

namespace {

// One is allocated for each clickable tray item and belongs to that item's signal connection.
struct TrayActivation {
  Lifecycle* lifecycle;
  std::string id;
};

void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<TrayActivation*>(data);
  activation->lifecycle->menu_event(activation->id);
}

// GObject calls this when the connection goes away, as it does when refresh_tray destroys the
// previous menu.
void free_activation(gpointer data, GClosure*) {
  delete static_cast<TrayActivation*>(data);
}

void on_menu_action(GSimpleAction*, GVariant* parameter, gpointer data) {
  if (!parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  static_cast<Lifecycle*>(data)->menu_event(g_variant_get_string(parameter, nullptr));
}

}  // namespace

Lifecycle::Lifecycle(App& app, LifecycleSettings settings, MenuActions actions, QuitSteps steps)
    : app_(app),
      settings_(std::move(settings)),
      actions_(std::move(actions)),
      steps_(std::move(steps)),
      impl_(std::make_unique<Impl>()) {}

Lifecycle::~Lifecycle() {
  // A null action means install registered nothing, so there is nothing to undo. The handler holds
  // a bare pointer to this object and is therefore disconnected first.
  if (impl_->action) {
    g_signal_handlers_disconnect_by_data(impl_->action, this);
    // The application may already be gone from the App (state objects outlive it); the
    // reference taken at install keeps it alive until here.
    g_action_map_remove_action(G_ACTION_MAP(impl_->application), menu_action);
    g_object_unref(impl_->application);
  }
}

// A tray that cannot be built is only logged, and the app carries on without it. A window that
// fails to hide its menu, or a missing application icon, ends the installation with an error
// instead.
support::Result<void> Lifecycle::install() {
  GtkApplication* gtk = app_.impl().gtk;
  // A repeated install keeps the action it already registered, so the handler stays connected once
  // and the application is referenced once.
  if (!impl_->action) {
    impl_->application = GTK_APPLICATION(g_object_ref(gtk));
    impl_->action = g_simple_action_new(menu_action, G_VARIANT_TYPE_STRING);
    g_signal_connect(impl_->action, "activate", G_CALLBACK(on_menu_action), this);
    g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(impl_->action));
  }

  GMenu* menubar = g_menu_new();
  GMenu* computers = g_menu_new();
  GMenu* top = g_menu_new();
  append_action(top, "New window", menu_new_window);
  append_action(top, "Show Orbivel", menu_show);
  GMenu* windows = g_menu_new();
  g_menu_append_submenu(top, "Windows", G_MENU_MODEL(windows));
  g_menu_append_section(computers, nullptr, G_MENU_MODEL(top));
  // A section of its own draws the separator before "Quit Orbivel".
  GMenu* bottom = g_menu_new();
  append_action(bottom, "Quit Orbivel", menu_quit);
  g_menu_append_section(computers, nullptr, G_MENU_MODEL(bottom));
  g_menu_append_submenu(menubar, "Computers", G_MENU_MODEL(computers));
  // On the first install impl_ takes over the local reference, which is why windows is not
  // released in that case.
  if (!impl_->windows_menu) {
    impl_->windows_menu = windows;
  } else {
    g_object_unref(windows);
  }
  g_object_unref(top);
  g_object_unref(bottom);
  g_object_unref(computers);

  const std::string new_window = detailed_action(menu_new_window);
  const std::string quit = detailed_action(menu_quit);
  // Primary stands for Ctrl on Linux, so these are Ctrl+Shift+N and Ctrl+Q. GTK reads each list up
  // to its null entry.
  const char* new_window_keys[] = {"<Primary><Shift>n", nullptr};
  const char* quit_keys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(gtk, new_window.c_str(), new_window_keys);
  gtk_application_set_accels_for_action(gtk, quit.c_str(), quit_keys);
  gtk_application_set_menubar(gtk, G_MENU_MODEL(menubar));
  g_object_unref(menubar);
  for (const auto& label : app_.window_labels()) {
    if (Window* window = app_.window(label)) {
      if (auto hidden = window->hide_menu(); !hidden) return hidden;
    }
  }

  auto tray_items = client_menu();
  if (!tray_items) return support::fail(std::move(tray_items).error());

  if (settings_.icon) {
    const WindowIcon& icon = *settings_.icon;
    // The pixbuf reads width * 4 bytes per row, so a shorter buffer would be read past its end; a
    // 64 by 64 icon needs exactly 16384 bytes. Widening to size_t before multiplying keeps the
    // product from wrapping in a narrower type. An icon that does not fit is passed over, and a
    // default icon set elsewhere can still serve.
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
      // g_bytes_new copies the pixels, so the pixbuf does not depend on settings_ afterwards.
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
          bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
          static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }
  // GTK returns a copy of the list but only lends the icons in it, so the list is freed below and
  // the icon is not.
  GList* icons = gtk_window_get_default_icon_list();
  if (!icons) return support::fail("tray.icon_missing", "Orbivel application icon is missing");
  GdkPixbuf* icon = GDK_PIXBUF(icons->data);

  // Called on the spot, so that each failing step can return early while the icon list is still
  // freed in one place.
  auto built = [&]() -> support::Result<void> {
    if (auto loaded = impl_->tray.load(settings_.indicator_libraries); !loaded) return loaded;
    std::error_code ec;
    std::filesystem::create_directories(settings_.icon_directory, ec);
    std::filesystem::path file = settings_.icon_directory / (std::string(tray_icon_name) + ".png");
    GError* error = nullptr;
    // An empty directory would put the file in the working directory, so it is ruled out before
    // saving. The error code of create_directories is not tested on its own: a directory that
    // could not be made shows up as a failed save.
    if (settings_.icon_directory.empty() ||
        !gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr)) {
      std::string text = error ? error->message : "the tray icon could not be written";
      if (error) g_error_free(error);
      return support::fail("tray.unavailable", text);
    }
    // Category "application status" (0), status "active" (1).
    impl_->tray.indicator = impl_->tray.make(tray_id, tray_icon_name, 0);
    if (!impl_->tray.indicator) {
      return support::fail("tray.unavailable", "the tray icon could not be made");
    }
    // The icon goes by the full path of the file, which a tray host and the library's own
    // fallback (a GtkStatusIcon when no host owns the watcher name) both load directly. No icon
    // theme path is set: with one, that fallback scans GTK's icon search path for it and reads
    // past the end of the list when it is not there yet, which crashes at random.
    impl_->tray.set_icon_full(impl_->tray.indicator, file.c_str(), "Orbivel");
    if (impl_->tray.set_title) impl_->tray.set_title(impl_->tray.indicator, "Orbivel");
    impl_->tray.set_status(impl_->tray.indicator, 1);
    return {};
  }();
  g_list_free(icons);
  if (!built) {
    support::log::line("Orbivel tray unavailable: {}", built.error().message);
  } else {
    // close_window hides a window only when this is set; otherwise it minimizes.
    tray_installed_ = true;
  }
  // The hook holds a weak reference, so it does not keep this object alive. Once the object is
  // gone nobody is left to run the shutdown steps, and the exit is let through.
  app_.set_exit_hook([weak = weak_from_this()](App&, int code) {
    auto self = weak.lock();
    return !self || self->exit_requested(code);
  });
  return refresh_tray();
}

// Lists one entry per identity, not per window. If windows a and b both have identity X and c has
// none, only a is listed: b repeats the key, and c is skipped because identities are in use. If no
// current window has one, all share the empty key and the first window found stands for them. A
// separator and the quit entry follow in either case.
support::Result<std::vector<MenuItem>> Lifecycle::client_menu() const {
  std::vector<MenuItem> items;
  auto labels = app_.window_labels();
  auto identities =
      actions_.identities ? actions_.identities() : std::map<std::string, std::string>{};
  bool reported = false;
  // Looks only at current labels, so an identity left over from a closed window does not cause the
  // others to be skipped.
  for (const auto& label : labels) reported = reported || identities.contains(label);
  std::set<std::string> keys;
  for (const auto& label : labels) {
    Window* window = app_.window(label);
    if (!window) continue;
    std::string title = window->title();
    std::string key;
    if (auto found = identities.find(label); found != identities.end()) {
      key = found->second;
    } else if (reported) {
      continue;
    }
    // Reached only for a window that was found, so a label without a window cannot use up its
    // identity.
    if (!keys.insert(key).second) continue;
    items.push_back(MenuItem{std::string(menu_window_prefix) + label, title});
  }
  // The empty id marks a separator, and refresh_tray turns it into one.
  items.push_back(MenuItem{});
  items.push_back(MenuItem{std::string(menu_quit), "Quit Orbivel"});
  return items;
}

// Reads the entries back from the live menu model instead of building them afresh, so it reports
// what the last refresh_tray put there. Before the first install the result is empty.
std::vector<MenuItem> Lifecycle::windows_menu() const {
  std::vector<MenuItem> items;
  if (!impl_->windows_menu) return items;
  GMenuModel* model = G_MENU_MODEL(impl_->windows_menu);
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    gchar* label = nullptr;
    GVariant* target = g_menu_model_get_item_attribute_value(model, i, G_MENU_ATTRIBUTE_TARGET,
                                                             G_VARIANT_TYPE_STRING);
    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    items.push_back(
        MenuItem{target ? g_variant_get_string(target, nullptr) : "", label ? label : ""});
    if (target) g_variant_unref(target);
    g_free(label);
  }
  return items;
}

// Titles are copied into the items, so this has to run again after a window opens, closes or
// changes its title. The menu bar lists each window, while the tray shows the shorter list from
// client_menu. Without a tray only the menu bar is refreshed.
support::Result<void> Lifecycle::refresh_tray() {
  if (impl_->windows_menu) {
    // The same model is emptied and refilled, so the menu bar follows through the model's change
    // signals and need not be set again.
    g_menu_remove_all(impl_->windows_menu);
    for (const auto& label : app_.window_labels()) {
      if (Window* window = app_.window(label)) {
        append_action(impl_->windows_menu, window->title(),
                      std::string(menu_window_prefix) + label);
      }
    }
  }
  if (!impl_->tray.indicator) return {};
  auto items = client_menu();
  if (!items) return support::fail(std::move(items).error());
  GtkWidget* menu = gtk_menu_new();
  // A new widget is floating; sinking it gives us a reference that stays ours until the next
  // refresh.
  g_object_ref_sink(menu);
  for (const auto& item : *items) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                        : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.id.empty()) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_tray_item),
                            new TrayActivation{this, item.id}, free_activation, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  // The indicator gets the new menu before the old one is destroyed, so it is not left with a dead
  // menu in between.
  impl_->tray.set_menu(impl_->tray.indicator, GTK_MENU(menu));
  if (impl_->tray_menu) {
    gtk_widget_destroy(GTK_WIDGET(impl_->tray_menu));
    g_object_unref(impl_->tray_menu);
  }
  impl_->tray_menu = GTK_MENU(menu);
  impl_->tray_ids.clear();
  for (const auto& item : *items) impl_->tray_ids.push_back(item.id);
  return {};
}

// Menu bar entries, shortcuts and tray items all end up here. An id that matches nothing is
// ignored, and so is one whose action was not supplied.
void Lifecycle::menu_event(std::string_view id) {
  if (id == menu_new_window) {
    if (actions_.new_window) actions_.new_window();
  } else if (id == menu_show) {
    if (actions_.show_recent) actions_.show_recent();
  } else if (id == menu_quit) {
    // exit_requested tests the same flag, so request_quit is started once however many clicks and
    // exit requests arrive.
    if (!quit_requested_.exchange(true)) app_.spawn(shared_from_this()->request_quit());
  } else if (id.substr(0, menu_window_prefix.size()) == menu_window_prefix) {
    std::string label(id.substr(menu_window_prefix.size()));
    // The menu can be older than the window list, so the label is looked up before it is passed
    // on.
    if (app_.window(label) && actions_.show) actions_.show(std::move(label));
  }
}

// Asks the session bus whether the watcher name has an owner; a failure on the way there counts as
// no. The calls block, so close_window runs this on the blocking executor and not on the main
// thread.
bool Lifecycle::tray_host_available() const {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    if (error) g_error_free(error);
    return false;
  }
  // A connection of its own: the shared one belongs to the main loop's single-instance name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(settings_.tray_check.count()), nullptr, &error);
  bool owned = false;
  if (reply) {
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    owned = value != FALSE;
    g_variant_unref(reply);
  } else if (error) {
    g_error_free(error);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

// Puts the window in the background and does not destroy it. Hiding takes it off the screen
// entirely, so that is done only when a tray host is there to show the icon; otherwise the window
// is minimized.
boost::asio::awaitable<void> Lifecycle::close_window(std::string label) {
  // Keeps the object alive across the suspensions below, also for the closure that captures only a
  // bare this.
  auto self = shared_from_this();
  bool hide = false;
  if (tray_installed_) {
    auto check = [self] { return self->tray_host_available(); };
    try {
      hide = co_await support::async::offload(app_.blocking_executor(), std::move(check));
    } catch (const std::exception&) {
      // If the check could not run, minimizing is the choice that does not rely on a tray.
      hide = false;
    }
  }
  auto background = [this, label, hide]() -> std::optional<std::string> {
    // Looked up only here, on the main thread, because the window may have closed during the bus
    // check.
    Window* window = app_.window(label);
    if (!window) return std::string("The window is gone");
    if (hide) {
      window->hide();
    } else {
      window->minimize();
    }
    return std::nullopt;
  };
  auto done = co_await app_.run_on_main(std::move(background));
  // The outer test asks whether a result came back from the main thread, the inner one whether
  // that result holds an error text.
  if (done && *done) support::log::line("Could not put Orbivel in the background: {}", **done);
}

// True lets the process exit. A restart passes at once, without the shutdown steps. Otherwise a
// first request with code 0 gets false and starts request_quit; the request made at the end of
// that coroutine finds exit_allowed_ set and gets true.
bool Lifecycle::exit_requested(int code) {
  if (code == restart_exit_code) return true;
  if (exit_allowed_) return true;
  if (!quit_requested_.exchange(true)) app_.spawn(shared_from_this()->request_quit());
  return false;
}

// Each step is optional, and they run one after the other with the transport last. A failed agent
// stop is logged and does not keep the app from quitting.
boost::asio::awaitable<void> Lifecycle::request_quit() {
  auto self = shared_from_this();
  // Whatever hold_operation returned is held through all the steps and released just before the
  // exit request.
  std::shared_ptr<void> operation;
  if (steps_.hold_operation) operation = co_await steps_.hold_operation();
  if (steps_.cancel_sign_in) co_await steps_.cancel_sign_in();
  if (steps_.cancel_pairing) co_await steps_.cancel_pairing();
  if (steps_.stop_agent) {
    if (auto failed = co_await steps_.stop_agent()) {
      support::log::line("Could not finish Agent shutdown: {}", *failed);
    }
  }
  if (steps_.close_transport) co_await steps_.close_transport();
  // The rest runs on the main thread, where every exit request is made: one made there before
  // this job is still prevented, so the process ends with status 0 whatever else asked.
  app_.post_to_main([self, operation = std::move(operation)]() mutable {
    // Must be set before request_exit, whose request comes back through the exit hook. Otherwise
    // exit_requested would hold it back, and with quit_requested_ already set no second attempt
    // would start.
    self->exit_allowed_ = true;
    operation.reset();
    self->app_.request_exit(0);
  });
}

}  // namespace orbivel_desktop::shell
