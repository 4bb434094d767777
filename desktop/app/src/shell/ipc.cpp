/*
 * Moves messages between web pages and the native side, and serves the pages' assets. Outgoing
 * messages go from Channel, which numbers them, into Outbox, which joins queued items into batches
 * and hands them over from an idle callback on the GLib main loop. Incoming calls arrive in
 * serve_ipc, which checks the request, collects its arguments and body, and passes both to
 * invoke_from with a Reply. The first answer given to that Reply is queued to the main thread,
 * where the request is finished. Outbox guards its queue, page number and closed state with one
 * mutex, and delivers a batch only after releasing it.
 */
#include <algorithm>
#include <cctype>

#include "shell/internal.hpp"
#include "support/error_texts.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::shell {

namespace {

// One flush hands the page at most this much script; the rest follows on the next idle, so a
// burst never builds one huge string and the page keeps painting between batches.
constexpr std::size_t flush_bytes = 4 * 1024 * 1024;

// Raw bodies larger than this are refused before any command sees them (the largest the page
// hands over is a 20 MiB file).
constexpr std::size_t max_raw_body = 24 * 1024 * 1024;

}  // namespace

// ---- Outbox ----

bool Outbox::push(std::uint64_t page, std::string item) {
  bool schedule = false;
  {
    support::MutexLock lock(mutex_);
    // An item for page 0 goes to whichever page is current. Another number must match page_, so a
    // message meant for a page since replaced is refused instead of reaching its successor.
    if (closed_ || (page != 0 && page != page_)) return false;
    items_.push_back(std::move(item));
    // Only the push that finds no flush scheduled starts one; items pushed before it runs join the
    // same queue.
    if (!scheduled_) schedule = scheduled_ = true;
  }
  if (schedule) schedule_flush();
  return true;
}

// At the priority of the calls and their answers rather than below it: a page that keeps calling
// (its sockets send one message after another) must not hold back what comes back to it, nor
// let it pile up here.
void Outbox::schedule_flush() {
  // The idle source owns a reference of its own, so the outbox outlives a pending flush. The
  // destroy notify deletes that reference once the source is removed.
  auto self = shared_from_this();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<Outbox>*>(data))->flush();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Outbox>(self),
      [](gpointer data) { delete static_cast<std::shared_ptr<Outbox>*>(data); });
}

std::uint64_t Outbox::page() {
  support::MutexLock lock(mutex_);
  return page_;
}

// Items queued for the old page are dropped, and later pushes carrying its number are refused. A
// flush already scheduled stays scheduled: it either finds an empty queue and delivers nothing, or
// takes what the new page has queued by then.
void Outbox::next_page() {
  support::MutexLock lock(mutex_);
  ++page_;
  items_.clear();
  items_.shrink_to_fit();
}

// With view_ and deliver_ cleared under the lock, a flush that takes the lock afterwards has
// nothing to call. Later pushes return false.
void Outbox::close() {
  support::MutexLock lock(mutex_);
  closed_ = true;
  items_.clear();
  items_.shrink_to_fit();
  view_ = nullptr;
  deliver_ = nullptr;
}

std::size_t Outbox::pending() {
  support::MutexLock lock(mutex_);
  return items_.size();
}

void Outbox::flush() {
  std::string script;
  WebKitWebView* view = nullptr;
  std::function<void(std::string)> deliver;
  bool more = false;
  {
    support::MutexLock lock(mutex_);
    // A page outside a window gets the batch itself; a web view gets the call that hands it over.
    const bool detached = deliver_ != nullptr;
    script = detached ? "[" : "window.__orbivelReceive([";
    std::size_t taken = 0;
    std::size_t size = 0;
    // The first item is taken whatever its size, since one above the limit would otherwise block
    // the queue for good. With items of 3 MiB and 2 MiB the first goes alone, because 3 + 2 is not
    // below 4, and the second waits for the next flush. Commas and the wrapper are not counted.
    while (taken < items_.size() && (taken == 0 || size + items_[taken].size() < flush_bytes)) {
      if (taken) script += ',';
      script += items_[taken];
      size += items_[taken].size();
      ++taken;
    }
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (items_.empty()) items_.shrink_to_fit();
    more = !items_.empty();
    // Cleared under the same lock that took the batch, so a push from here on schedules a flush of
    // its own.
    scheduled_ = false;
    view = closed_ ? nullptr : view_;
    if (taken == 0) view = nullptr;
    if (taken != 0 && !closed_ && detached) deliver = deliver_;
    script += detached ? "]" : "]);";
  }
  // The mutex is free by now, so code reached from the delivery can push again without a deadlock.
  if (view) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (deliver) deliver(std::move(script));
  if (!more) return;
  bool schedule = false;
  {
    support::MutexLock lock(mutex_);
    // A push during the delivery may have scheduled a flush already, which will take the rest too.
    // After close there is nothing left to send.
    if (!scheduled_ && !closed_) schedule = scheduled_ = true;
  }
  if (schedule) schedule_flush();
}

// ---- Channel ----

bool Channel::send(const support::json::Value& message) {
  std::string text;
  support::json::write(message, text);
  return send_text(text);
}

// The text is pasted in unparsed, so it must be one complete JSON value. Channel 7 at index 3
// sending true queues {"channel":7,"index":3,"message":true}.
bool Channel::send_text(std::string_view json_text) {
  if (!outbox_ || ended_) return false;
  std::string item = "{\"channel\":" + std::to_string(id_) +
                     ",\"index\":" + std::to_string(next_index_) + ",\"message\":";
  item.append(json_text);
  item += '}';
  if (!outbox_->push(page_, std::move(item))) return false;
  // Counted only after the outbox took the item, so a refused message leaves no gap in the
  // numbers.
  ++next_index_;
  return true;
}

bool Channel::end() {
  if (!outbox_ || ended_) return false;
  std::string item = "{\"channel\":" + std::to_string(id_) +
                     ",\"index\":" + std::to_string(next_index_) + ",\"end\":true}";
  // Set before the push, so the channel counts as ended even if the outbox refuses the closing
  // item. That item carries the next free index, which places it after the messages already sent.
  ended_ = true;
  return outbox_->push(page_, std::move(item));
}

// ---- Reply ----

void Reply::State::answer(Answer a) {
  // The atomic exchange lets one answer through; later ones are dropped, whichever thread they
  // come from.
  if (answered.exchange(true)) return;
  // The queued task carries its own copy of deliver, so it does not need this state to live until
  // it runs.
  auto deliver_now = deliver;
  queue_on_main([deliver_now, a = std::move(a)]() mutable { deliver_now(std::move(a)); });
}

// Runs when the last Reply sharing this state is gone. If nobody answered, the caller would wait
// forever, so it gets a failure text with the code "unanswered". The queued task works on copies,
// because the state no longer exists when it runs.
Reply::State::~State() {
  if (answered.exchange(true)) return;
  Answer a;
  a.text = failure_text(support::Error("unanswered", "Command ended without an answer"));
  auto deliver_now = deliver;
  queue_on_main([deliver_now, a = std::move(a)]() mutable { deliver_now(std::move(a)); });
}

Reply Reply::to(std::function<void(Answer)> deliver) {
  auto state = std::make_shared<State>();
  state->deliver = std::move(deliver);
  return Reply(std::move(state));
}

void Reply::resolve(std::string json_text) const {
  state_->answer({State::Answer::Kind::value, std::move(json_text), "application/json"});
}

void Reply::resolve_bytes(std::string bytes, std::string mime_type) const {
  state_->answer({State::Answer::Kind::bytes, std::move(bytes), std::move(mime_type)});
}

// The result is an object of two strings, for example {"code":"refused","message":"No"}.
std::string failure_text(const support::Error& error) {
  support::json::Object object;
  object.emplace("code", support::json::Value(error.code));
  object.emplace("message", support::json::Value(error.message));
  return support::json::to_text(support::json::Value(std::move(object)));
}

void Reply::reject(const support::Error& error) const {
  // Recorded before the answer is tried, so the text is noted even when an earlier answer has
  // already won.
  support::record_error_text("desktop", error.code, error.message);
  state_->answer({State::Answer::Kind::error, failure_text(error), "application/json"});
}

void Reply::reject_sentence(std::string_view sentence) const {
  reject(support::Error("refused", std::string(sentence)));
}

// ---- the schemes ----

namespace {

void finish(WebKitURISchemeRequest* request, int status, std::string_view mime,
            std::string_view bytes, std::shared_ptr<const void> keep_alive,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  // The GBytes points at the given memory without copying it, so keep_alive has to own that
  // memory. This heap copy of the pointer is deleted when the last reference to the GBytes goes.
  auto* hold = new std::shared_ptr<const void>(std::move(keep_alive));
  GBytes* body = g_bytes_new_with_free_func(
      bytes.data(), bytes.size(),
      [](gpointer data) { delete static_cast<std::shared_ptr<const void>*>(data); }, hold);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string content_type(mime);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header set replaces the response's own, content type included.
  soup_message_headers_append(soup, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds the stream and the stream holds the bytes, so dropping the local references
  // leaves the body readable for as long as WebKit needs it.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string text,
                 std::string_view mime,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  // The view has to be taken after the move into shared storage: a short string keeps its
  // characters inside the object itself, so a view of the original would not follow the move.
  auto owned = std::make_shared<const std::string>(std::move(text));
  std::string_view bytes = *owned;
  finish(request, status, mime, bytes, owned, headers);
}

// Matches the request's web view by pointer. Null means that none of the app's windows made the
// request, and serve_ipc then refuses it.
Window::Impl* calling_window(App::Impl& app, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (auto& [label, window] : app.windows) {
    if (window->impl().view == view) return &window->impl();
  }
  return nullptr;
}

}  // namespace

void serve_asset(App::Impl& app, WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  // An address of another origin, an app without assets and an unknown path all end in the same
  // 404. An empty path is looked up as "/".
  if (origin_of(std::string(uri).c_str()) == app_origin && app.assets) {
    asset = app.assets->find(path && *path ? path : "/");
  }
  if (!asset) {
    finish_text(request, 404, "Not found", "text/plain", {});
    return;
  }
  finish(request, 200, asset->mime_type, asset->bytes, asset->keep_alive, asset->headers);
}

void serve_ipc(App::Impl& app, WebKitURISchemeRequest* request) {
  // Every answer below carries these headers, refusals included, so that a page on app_origin may
  // read the result across origins.
  const std::vector<std::pair<std::string, std::string>> cors = {
      {"Access-Control-Allow-Origin", std::string(app_origin)},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers", "*"},
  };
  std::string method = webkit_uri_scheme_request_get_http_method(request)
                           ? webkit_uri_scheme_request_get_http_method(request)
                           : "";
  // A preflight request carries no command, so it is answered before the window and method are
  // checked.
  if (method == "OPTIONS") {
    finish_text(request, 204, "", "text/plain", cors);
    return;
  }
  Window::Impl* window = calling_window(app, request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view command = path ? path : "";
  while (!command.empty() && command.front() == '/') command.remove_prefix(1);
  // The body of such a refusal is a plain JSON string, unlike the object with code and message
  // that Reply::reject sends.
  auto refuse = [&](std::string_view sentence) {
    std::string text;
    support::json::write_string(sentence, text);
    finish_text(request, 400, text, "application/json", cors);
  };
  if (!window || method != "POST" ||
      std::string_view(webkit_uri_scheme_request_get_uri(request)).rfind("ipc://localhost/", 0) !=
          0) {
    refuse("Invalid command request");
    return;
  }

  RawBody body;
  support::json::Value args = support::json::Object{};
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      std::string lower(name);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // The arguments travel in a header, which leaves the body free for raw bytes. Without this
      // header the command gets an empty object; a value that is not a JSON object refuses the
      // whole call.
      if (lower == "orbivel-args") {
        auto parsed = support::json::parse(value);
        if (!parsed || !parsed->is_object()) {
          refuse("Invalid command request");
          return;
        }
        args = std::move(*parsed);
      }
      // Each header is kept, the one with the arguments included, under its lower-case name, since
      // header names ignore case.
      body.headers.emplace_back(std::move(lower), value);
    }
  }
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[65536];
    for (;;) {
      gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
      if (got < 0) {
        g_object_unref(stream);
        refuse("Invalid command request");
        return;
      }
      if (got == 0) break;
      // Tested before appending, so the collected body never grows past the limit: exactly 24 MiB
      // passes and one byte more is refused.
      if (body.bytes.size() + static_cast<std::size_t>(got) > max_raw_body) {
        g_object_unref(stream);
        refuse("Command body is too large");
        return;
      }
      body.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    g_object_unref(stream);
  }

  auto state = std::make_shared<Reply::State>();
  // The answer may come long after this function returns. This reference keeps the request until
  // deliver releases it, and State lets deliver run only once, so the two balance.
  g_object_ref(request);
  state->deliver = [request, cors](Reply::State::Answer answer) {
    using Kind = Reply::State::Answer::Kind;
    finish_text(request, answer.kind == Kind::error ? 400 : 200, std::move(answer.text),
                answer.mime_type, cors);
    g_object_unref(request);
  };
  Invocation call;
  call.command = std::string(command);
  call.args = std::move(args);
  call.body = std::move(body);
  invoke_from(*window, std::move(call), Reply(state));
}

}  // namespace orbivel_desktop::shell
