/*
 * Builds the desktop's GTK windows around WebKit views and carries traffic both ways between a
 * page and the application. Messages from a page arrive through a script message handler and go on
 * to invoke_from; events for the page are written as JSON text and pushed into an outbox. The
 * signal handlers hold a raw Window::Impl pointer, so destruction cuts the signals first and
 * erases the window from the app's table, which owns it, last. A detached window has no GTK window
 * or view: it keeps its state in fields, and its notices go to the outboxes of the detached pages.
 */
#include <string_view>

#include "shell/internal.hpp"
#include "shell/rendering.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::shell {

namespace {

constexpr std::string_view app_prefix = "orbivel://app/";

// Strips all leading slashes so that exactly one separates prefix and page: "/settings",
// "//settings" and "settings" give the same address, and an empty page gives the bare prefix.
std::string page_uri(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(app_prefix) + std::string(page);
}

}  // namespace

// Finds handlers by their data pointer, so it removes only those connected with this Impl as data.
// The content manager needs its own call because the script message signal is connected there, not
// on the view. A handler left connected would be called with a dangling pointer once the Impl is
// freed.
void detach_signals(Window::Impl& window) {
  if (window.window) g_signal_handlers_disconnect_by_data(window.window, &window);
  if (window.view) {
    g_signal_handlers_disconnect_by_data(window.view, &window);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window.view),
                                         &window);
  }
}

namespace {

// Compares whole origins, not text prefixes, so a host that merely begins like the app's does not
// match.
bool in_app_origin(std::string_view uri) {
  return origin_of(std::string(uri).c_str()) == app_origin;
}

// Returning TRUE stops GTK's default handling, which would destroy the window. The hooks hear
// close_requested and whatever follows is up to them.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window::Impl*>(data);
  window->app->window_event(*window, WindowEvent::close_requested);
  return TRUE;  // a close request never closes the window by itself
}

// A page notification about its own window: to that window's page only, as events go.
void notify_page(Window::Impl& window, std::string_view event, std::string payload) {
  // The event name is escaped here, but the payload is pasted in as it stands, so callers must
  // pass finished JSON. A payload of {"focused":true} makes the item end in
  // ,"payload":{"focused":true}}.
  std::string item = "{\"event\":";
  support::json::write_string(event, item);
  item += ",\"payload\":" + payload + "}";
  // A detached window's own outbox is closed from the start, so its notices have to go by label to
  // the pages that show it.
  if (window.detached) {
    window.app->push_detached(window.label, item);
  } else {
    window.outbox->push(0, std::move(item));
  }
}

void notify_focus(Window::Impl& window, bool focused) {
  notify_page(window, window_focus_event, focused ? "{\"focused\":true}" : "{\"focused\":false}");
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window::Impl*>(data);
  notify_focus(*window, true);
  window->app->window_event(*window, WindowEvent::focus_gained);
  // FALSE lets GTK's own focus handling run too; TRUE would stop the event here.
  return FALSE;
}

// Only the page hears that focus was lost; no WindowEvent is raised for the hooks, unlike on a
// gain.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  notify_focus(*static_cast<Window::Impl*>(data), false);
  return FALSE;
}

void notify_resized(Window::Impl& window) {
  notify_page(window, window_resized_event,
              "{\"width\":" + std::to_string(window.width) +
                  ",\"height\":" + std::to_string(window.height) + "}");
}

// Moves reach here as well: only a new size is news to the page.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* window = static_cast<Window::Impl*>(data);
  // The window keeps the last size seen. Moving it at 800 by 600 sends nothing; a change to 800 by
  // 601 is stored first and sent after, because notify_resized reads the stored fields.
  if (event->width != window->width || event->height != window->height) {
    window->width = event->width;
    window->height = event->height;
    notify_resized(*window);
  }
  return FALSE;
}

// The frame shows whether the window is maximized or fullscreen; a window manager may change
// either without a new size (a maximized window that already filled the screen).
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Masking with these two bits keeps other state changes, such as focus or minimizing, from being
  // taken for news.
  constexpr auto shown =
      static_cast<GdkWindowState>(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
  auto* window = static_cast<Window::Impl*>(data);
  const auto now = static_cast<GdkWindowState>(event->new_window_state & shown);
  if (now != window->shown_state) {
    window->shown_state = now;
    // The payload holds just the stored width and height, not the state that changed; the event
    // only signals that the frame should be looked at again.
    notify_resized(*window);
  }
  return FALSE;
}

// The order matters. Signals are cut first so that nothing calls back with this pointer, and the
// GTK pointers are nulled before the hooks run, so a Window method called from a hook finds the
// window gone. The event is raised while the table still has the entry, because window_event looks
// the Window up by label and drops the event without it.
void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window::Impl*>(data);
  detach_signals(*window);
  window->outbox->close();
  window->window = nullptr;
  window->view = nullptr;
  App::Impl* app = window->app;
  app->window_event(*window, WindowEvent::destroyed);
  // Dropped from the table once the hooks have seen it; `window` is freed here.
  app->windows.erase(window->label);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A load passes through several stages; only its start counts as a new page, so one load
  // advances the outbox once.
  if (event != WEBKIT_LOAD_STARTED) return;
  auto* window = static_cast<Window::Impl*>(data);
  // Advanced before the hooks run, so that they already meet the outbox on its new page.
  window->outbox->next_page();
  window->app->window_event(*window, WindowEvent::page_load_started);
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default. Requests for a new
// window are refused outright. A navigation passes when it stays in the app's origin, goes to
// about:blank or matches the address announced by load_html. Other decisions, such as those on
// responses, are left to the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<Window::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    if (in_app_origin(target) || target == "about:blank") return FALSE;
    // The permit is good for one navigation: load_html stores the base address, the first
    // navigation to it clears the field, and a second one to the same address is refused. The
    // empty test keeps an unset permit from matching an empty target.
    if (!window->allowed_foreign_uri.empty() && target == window->allowed_foreign_uri) {
      window->allowed_foreign_uri.clear();
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Records that the user really let go over the view, for on_drag_data_received to check.
gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  static_cast<Window::Impl*>(data)->dropping = true;
  return FALSE;  // the web view goes on with the drop as usual
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data,
                           guint, guint, gpointer self) {
  auto* window = static_cast<Window::Impl*>(self);
  // GTK can deliver drag data while the pointer is still moving over the view, if the destination
  // asks for it. Only data that follows a drop counts, and clearing the flag means a drop is
  // reported at most once.
  if (!window->dropping) return;
  window->dropping = false;
  // Null when the data holds no URI list, as with dragged text; such a drop is not reported.
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** uri = uris; *uri; ++uri) {
    // An address that is not a local file gives null and is skipped. A drop of web links alone
    // therefore leaves no paths and raises no event.
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  // The signal carries the Impl, but receive_drop belongs to the Window, which the table gives by
  // label.
  auto found = window->app->windows.find(window->label);
  if (found != window->app->windows.end()) found->second->receive_drop(paths, x, y);
}

// Keeps a reference to WebKit's reply and to the script context, so that a command can answer
// after the signal handler has returned. The deliver function gives both references back once it
// has passed the answer on.
struct PendingScriptReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// {cmd, args} from the page: the name read here, the arguments only written out as JSON text
// (by WebKit itself), for the command's runner to read. False when it is no such message.
bool read_message(JSCValue* message, Invocation& call) {
  // JavaScriptCore counts arrays as objects, so they need a test of their own.
  if (!jsc_value_is_object(message) || jsc_value_is_array(message)) return false;
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  const bool named = jsc_value_is_string(cmd);
  if (named) {
    char* name = jsc_value_to_string(cmd);
    call.command = name ? name : "";
    g_free(name);
  }
  g_object_unref(cmd);
  if (!named) return false;
  JSCValue* args = jsc_value_object_get_property(message, "args");
  bool valid = true;
  // Missing and null arguments both mean an empty object, stored in call.args; given ones fill
  // call.args_text instead. A message {cmd:"x"} is thus the same call as {cmd:"x", args:null},
  // while args of [1] or "a" make the message invalid.
  if (jsc_value_is_undefined(args) || jsc_value_is_null(args)) {
    call.args = support::json::Object{};
  } else if (jsc_value_is_object(args) && !jsc_value_is_array(args)) {
    char* text = jsc_value_to_json(args, 0);
    // No text comes back for an object that cannot be written as JSON, such as one that contains
    // itself; the message is then refused.
    valid = text != nullptr;
    if (valid) call.args_text = std::string(text);
    g_free(text);
  } else {
    valid = false;
  }
  g_object_unref(args);
  return valid;
}

// Sets up the way back before reading the message, so that even a malformed one is answered
// through the same Reply and the page's promise does not stay open.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window::Impl*>(data);
  auto pending = std::make_shared<PendingScriptReply>(
      PendingScriptReply{webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
  auto state = std::make_shared<Reply::State>();
  // Turns the answer into WebKit's reply: an error rejects the page's promise, the other kinds
  // resolve it with a string. Bytes are passed with their length because they may contain zeros;
  // plain text goes as a C string, which ends at the first zero.
  state->deliver = [pending](Reply::State::Answer answer) {
    using Kind = Reply::State::Answer::Kind;
    if (answer.kind == Kind::error) {
      webkit_script_message_reply_return_error_message(pending->reply, answer.text.c_str());
    } else {
      JSCValue* value = nullptr;
      if (answer.kind == Kind::bytes) {
        GBytes* bytes = g_bytes_new(answer.text.data(), answer.text.size());
        value = jsc_value_new_string_from_bytes(pending->context, bytes);
        g_bytes_unref(bytes);
      } else {
        // As text: a value would be copied to the page without its keys' order.
        value = jsc_value_new_string(pending->context, answer.text.c_str());
      }
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    pending->reply = nullptr;
  };
  Reply answer(state);

  Invocation call;
  if (!read_message(message, call)) {
    answer.reject_sentence("Invalid command message");
    // TRUE tells WebKit that this handler takes care of the reply; here the rejection is that
    // reply.
    return TRUE;
  }
  invoke_from(*window, std::move(call), answer);
  return TRUE;
}

// A WebDriver session asks for a browsing context: it gets the main window's view (or the first
// window's), which drives the real page rather than a blank view of its own.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  auto found = app->windows.find(std::string_view("main"));
  if (found == app->windows.end()) found = app->windows.begin();
  // With no windows at all there is no view to offer, and the end iterator must not be followed.
  if (found == app->windows.end()) return nullptr;
  return found->second->impl().view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "orbivel-desktop");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for its view through this signal, so the handler is connected as the session
  // starts.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

}  // namespace

// Reduces an address to scheme, host and, when one is written out, port; path, query and user part
// are dropped. An address that is null, cannot be parsed or has no host, such as about:blank,
// gives an empty string. GLib reports a port that was not written as -1.
std::string origin_of(const char* uri) {
  if (!uri) return "";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "";
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    origin = std::string(scheme) + "://" + host;
    if (g_uri_get_port(parsed) != -1) origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

// Builds the context on the first call and returns the same one afterwards, so the windows share
// its storage, its URI schemes and its automation setup.
WebKitWebContext* App::Impl::web_context() {
  if (context) return context;
  std::string data = data_directory.string();
  std::string cache = (data_directory / "cache").string();
  // Without a data directory both properties are passed as null and WebKit uses its default
  // places. The test is on data in both cases because cache is not empty then: it would be the
  // relative path "cache".
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
      data.empty() ? nullptr : cache.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_automation_allowed(context, settings.automation_allowed);
  if (settings.automation_allowed) {
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure schemes give their pages the features that browsers keep for secure contexts; CORS lets
  // a page of one scheme send requests to the other.
  for (const char* scheme : {"orbivel", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  // The scheme handlers keep a raw pointer to this App::Impl, so it must outlive the requests that
  // the context can still make.
  webkit_web_context_register_uri_scheme(
      context, "orbivel",
      [](WebKitURISchemeRequest* request, gpointer self) {
        serve_asset(*static_cast<App::Impl*>(self), request);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context, "ipc",
      [](WebKitURISchemeRequest* request, gpointer self) {
        serve_ipc(*static_cast<App::Impl*>(self), request);
      },
      this, nullptr);
  return context;
}

// Hooks take a Window, not its Impl, so the label is looked up first. An event from a window that
// is not in the table is dropped, including signals that fire while it is still being built. The
// single window_hook runs before the further hooks, which run in their stored order.
void App::Impl::window_event(Window::Impl& window, WindowEvent event) {
  auto found = windows.find(window.label);
  if (found == windows.end()) return;
  if (window_hook) window_hook(*self, *found->second, event);
  for (const auto& hook : more_window_hooks) hook(*self, *found->second, event);
}

namespace {

// Labels are the keys of the windows table, so they must be unique and not empty. Both creators
// call this before they build anything, which leaves nothing to undo when a label is refused.
support::Result<void> check_label(const App::Impl& app, const WindowConfig& config) {
  if (config.label.empty()) return support::fail("window.label", "Window label is empty");
  if (app.windows.contains(config.label)) {
    return support::fail("window.label", "A window labelled " + config.label + " already exists");
  }
  return {};
}

}  // namespace

// Registers a window without widgets, so that lookups by label, hooks and Window methods work on
// it as on a real one. The title and size come from the config, because there is no GTK window to
// ask.
support::Result<Window*> App::create_detached_window(const WindowConfig& config) {
  if (auto checked = check_label(*impl_, config); !checked) {
    return support::fail(std::move(checked).error());
  }
  auto impl = std::make_unique<Window::Impl>();
  impl->app = impl_.get();
  impl->label = config.label;
  impl->detached = true;
  impl->detached_title = config.title;
  impl->width = config.width;
  impl->height = config.height;
  // Its pages have outboxes of their own; what is pushed to the window itself reaches nobody.
  impl->outbox = std::make_shared<Outbox>(static_cast<WebKitWebView*>(nullptr));
  impl->outbox->close();
  auto window = std::make_unique<Window>(std::move(impl));
  Window* result = window.get();
  impl_->windows.emplace(config.label, std::move(window));
  return result;
}

// Several pages may carry the same label, so the loop goes on after a match; with no match the
// item is dropped. The lock is held for the whole walk, so the map must only be changed under the
// same mutex.
void App::Impl::push_detached(std::string_view label, const std::string& item) {
  support::MutexLock lock(detached_mutex);
  for (auto& [page, detached_page] : detached) {
    if (detached_page.label == label) detached_page.outbox->push(0, item);
  }
}

support::Result<Window*> App::create_window(const WindowConfig& config) {
  if (auto checked = check_label(*impl_, config); !checked) {
    return support::fail(std::move(checked).error());
  }
  auto impl = std::make_unique<Window::Impl>();
  impl->app = impl_.get();
  impl->label = config.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // These properties can only be given at construction, hence g_object_new. WebDriver also accepts
  // only a view that was built as controlled by automation.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context(), "user-content-manager", content,
      "is-controlled-by-automation", impl_->settings.automation_allowed ? TRUE : FALSE, nullptr));
  // The view holds its own reference, so content stays valid for the signal connections below.
  g_object_unref(content);
  WebKitSettings* view_settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
  // Without a GPU, OpenGL compositing runs in software and costs the page its frames (see
  // shell/rendering.hpp); WebKit then draws the page straight into the window.
  static const bool gpu = has_gpu_device();
  // The probe ran once, for the first window; a device that appears later has no effect until the
  // program restarts.
  if (!gpu) {
    webkit_settings_set_hardware_acceleration_policy(view_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Under automation (test builds) the page's console goes to standard output, where the tests
  // read it with the program's other logs.
  if (impl_->settings.automation_allowed) {
    webkit_settings_set_enable_write_console_messages_to_stdout(view_settings, TRUE);
  }
  impl->outbox = std::make_shared<Outbox>(impl->view);

  impl->window = GTK_WINDOW(gtk_application_window_new(impl_->gtk));
  gtk_window_set_title(impl->window, config.title.c_str());
  gtk_window_set_default_size(impl->window, config.width, config.height);
  // The hint mask names the minimum size alone, so GTK ignores the zeros in the other fields.
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(impl->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));

  // The handlers keep this address. It stays valid when the unique_ptr moves into the Window
  // below, since only the pointer moves and not the Impl.
  Window::Impl* raw = impl.get();
  // The reply handler is connected before the name is registered, or early messages are lost.
  g_signal_connect(content, "script-message-with-reply-received::orbivel",
                   G_CALLBACK(on_script_message), raw);
  // The null world name means the default script world, where the page's own scripts run.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "orbivel",
                                                                         nullptr);
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(impl->window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(impl->window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  g_signal_connect(impl->window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(impl->window, "window-state-event", G_CALLBACK(on_window_state), raw);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(impl->view, "drag-drop", G_CALLBACK(on_drag_drop), raw);
  g_signal_connect(impl->view, "drag-data-received", G_CALLBACK(on_drag_data_received), raw);

  // The window enters the table before it is shown and loaded, because its handlers find it there
  // by label; events raised earlier would be lost to the hooks.
  auto window = std::make_unique<Window>(std::move(impl));
  Window* result = window.get();
  impl_->windows.emplace(config.label, std::move(window));
  gtk_widget_show_all(GTK_WIDGET(raw->window));
  gtk_window_present(raw->window);
  webkit_web_view_load_uri(raw->view, page_uri(config.page).c_str());
  return result;
}

// ---- Window ----

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const {
  return impl_->label;
}

namespace {
// The state bits live on the GdkWindow, which exists only once the widget is realized. Before that
// the caller gets an error, not a false "no".
support::Result<GdkWindowState> window_state(const Window::Impl& impl) {
  if (!impl.window) return support::fail("window.gone", "The window is gone");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl.window));
  if (!gdk) return support::fail("window.not_realized", "The window is not realized");
  return gdk_window_get_state(gdk);
}
}  // namespace

support::Result<bool> Window::maximized() const {
  if (impl_->detached) return impl_->detached_maximized;
  if (!impl_->window) return support::fail("window.gone", "The window is gone");
  return gtk_window_is_maximized(impl_->window) != FALSE;
}

support::Result<bool> Window::fullscreen() const {
  // A detached window has no real state to ask for, so it answers with fixed values: not
  // fullscreen, not minimized, focused, visible and a scale of 1.
  if (impl_->detached) return false;
  auto state = window_state(*impl_);
  if (!state) return support::fail(std::move(state).error());
  return (*state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

support::Result<bool> Window::focused() const {
  if (impl_->detached) return true;
  if (!impl_->window) return support::fail("window.gone", "The window is gone");
  return gtk_window_is_active(impl_->window) != FALSE;
}

support::Result<bool> Window::minimized() const {
  if (impl_->detached) return false;
  auto state = window_state(*impl_);
  if (!state) return support::fail(std::move(state).error());
  return (*state & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// A window that is gone and one without a title both give an empty string.
std::string Window::title() const {
  if (impl_->detached) return impl_->detached_title;
  const char* title = impl_->window ? gtk_window_get_title(impl_->window) : nullptr;
  return title ? title : "";
}

support::Result<void> Window::set_title(const std::string& title) {
  if (impl_->detached) {
    impl_->detached_title = title;
    return {};
  }
  if (!impl_->window) return support::fail("window.gone", "The window is gone");
  gtk_window_set_title(impl_->window, title.c_str());
  return {};
}

support::Result<void> Window::hide_menu() {
  if (impl_->detached) return {};
  if (!impl_->window) return support::fail("window.gone", "The window is gone");
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(impl_->window), FALSE);
  return {};
}

// This and the other methods without a result do nothing once on_destroy has nulled the pointer;
// methods that return a Result report window.gone instead.
void Window::show() {
  if (impl_->window) gtk_widget_show(GTK_WIDGET(impl_->window));
}
void Window::hide() {
  if (impl_->window) gtk_widget_hide(GTK_WIDGET(impl_->window));
}
void Window::unminimize() {
  if (impl_->window) gtk_window_deiconify(impl_->window);
}
void Window::minimize() {
  if (impl_->window) gtk_window_iconify(impl_->window);
}
// Presenting does more than move the focus: GTK also shows a hidden window and restores a
// minimized one.
void Window::focus() {
  if (impl_->window) gtk_window_present(impl_->window);
}
bool Window::visible() const {
  return impl_->detached || (impl_->window && gtk_widget_get_visible(GTK_WIDGET(impl_->window)));
}

// GTK only passes the wish to the window manager, so the state may change later or not at all, and
// the page hears of it through on_window_state. A detached window gets no such signal, so it flips
// its own field and sends the notice itself.
support::Result<void> Window::toggle_maximize() {
  if (impl_->detached) {
    impl_->detached_maximized = !impl_->detached_maximized;
    notify_resized(*impl_);
    return {};
  }
  if (!impl_->window) return support::fail("window.gone", "The window is gone");
  if (gtk_window_is_maximized(impl_->window)) {
    gtk_window_unmaximize(impl_->window);
  } else {
    gtk_window_maximize(impl_->window);
  }
  return {};
}

// For a real window GTK sends a delete event, and on_delete raises close_requested; a detached
// window raises it directly. Either way this only asks, and the hooks decide.
support::Result<void> Window::request_close() {
  if (impl_->detached) {
    impl_->app->window_event(*impl_, WindowEvent::close_requested);
    return {};
  }
  if (!impl_->window) return support::fail("window.gone", "The window is gone");
  gtk_window_close(impl_->window);
  return {};
}

support::Result<void> Window::start_dragging() {
  if (impl_->detached) return {};
  if (!impl_->window) return support::fail("window.gone", "The window is gone");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  if (!gdk) return support::fail("window.not_realized", "The window is not realized");
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return support::fail("window.no_pointer", "The window has no pointer to follow");
  // The press that asked for the drag reached the page a moment ago; a move started after its
  // release would hang the window on the pointer until the next click.
  GdkModifierType buttons{};
  gdk_device_get_state(pointer, gdk, nullptr, &buttons);
  // A button that is already up counts as success: there is nothing left to drag.
  if ((buttons & GDK_BUTTON1_MASK) == 0) return {};
  int x = 0;
  int y = 0;
  // The move needs screen coordinates, not ones relative to the window, and button 1 to match the
  // mask tested above.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(impl_->window, 1, x, y, gtk_get_current_event_time());
  return {};
}

support::Result<int> Window::scale_factor() const {
  if (impl_->detached) return 1;
  if (!impl_->window) return support::fail("window.gone", "The window is gone");
  return gtk_widget_get_scale_factor(GTK_WIDGET(impl_->window));
}

std::uint64_t Window::page() const {
  return impl_->outbox->page();
}

std::string Window::uri() const {
  const char* uri = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
  return uri ? uri : "";
}

void Window::load_uri(const std::string& uri) {
  if (impl_->view) webkit_web_view_load_uri(impl_->view, uri.c_str());
}

void Window::reload() {
  if (impl_->view) webkit_web_view_reload(impl_->view);
}

// The base address becomes the one-time permit that on_decide_policy checks, so the page may load
// under an address outside the app's origin. It has to be stored before the load starts, and it
// replaces a permit not yet used.
void Window::load_html(const std::string& html, const std::string& base_uri) {
  if (!impl_->view) return;
  impl_->allowed_foreign_uri = base_uri;
  webkit_web_view_load_html(impl_->view, html.c_str(), base_uri.c_str());
}

// The script runs as the body of an async function, so it must use return to give a value and may
// use await. The value reaches done as JSON text: "return [1,2]" gives [1,2], and a script that
// returns nothing gives null. If the view is gone, done is called before this method returns;
// otherwise it is called later from the main loop.
void Window::evaluate(const std::string& script,
                      std::function<void(support::Result<std::string>)> done) {
  if (!impl_->view) {
    done(support::fail("window.gone", "The window is gone"));
    return;
  }
  using Done = std::function<void(support::Result<std::string>)>;
  webkit_web_view_call_async_javascript_function(
      impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes back the callback allocated for this call, so that it is freed on the error path
        // as well.
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          std::string text = error ? error->message : "Script failed";
          if (error) g_error_free(error);
          (*callback)(support::fail("script.failed", text));
          return;
        }
        // Undefined has no JSON form, so it is reported as null, as is a value that cannot be
        // written out.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(std::move(text));
      },
      new Done(std::move(done)));
}

// The drop hook runs before the page is told. Paths are escaped because file names may contain
// quotes or control characters.
void Window::receive_drop(const std::vector<std::string>& paths, int x, int y) {
  if (impl_->app->drop_hook) impl_->app->drop_hook(*impl_->app->self, *this, paths);
  std::string item = "{\"event\":\"desktop-window-drag-drop\",\"payload\":{\"paths\":[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) item += ',';
    support::json::write_string(paths[i], item);
  }
  // The three braces close position, payload and the item: /tmp/a dropped at 10, 20 ends in
  // ["/tmp/a"],"position":{"x":10,"y":20}}}.
  item += "],\"position\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}}}";
  impl_->outbox->push(0, std::move(item));
}

std::shared_ptr<Outbox> Window::outbox() const {
  return impl_->outbox;
}

}  // namespace orbivel_desktop::shell
