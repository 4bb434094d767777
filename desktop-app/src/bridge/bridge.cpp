/*
 * Keeps a table of connected peers with the shell's page number for each, and carries their
 * messages to the dispatcher. A message passes through read, which parses it or reports the error,
 * and then handle, which looks up the page, asks admission and dispatches; the answer returns
 * through the same peer under the request's id. A peer must have gone through opened before its
 * calls are handled, since one without a page is dropped. mutex_ guards the table and the
 * maximized flag.
 */
#include "bridge/bridge.hpp"

#include <utility>

#include "bridge/messages.hpp"
#include "main/startup.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace orbivel_desktop::bridge {

Bridge::Bridge(shell::App& app, main::Dispatcher& dispatcher, shell::Admission admission)
    : app_(app), dispatcher_(dispatcher), admission_(std::move(admission)) {}

void Bridge::register_window_commands() {
  dispatcher_.set_sync("desktop_window_state", [this](main::Call&) -> main::Result {
    bool maximized = false;
    {
      support::MutexLock lock(mutex_);
      maximized = maximized_;
    }
    return main::window_state_text(maximized, false, true);
  });
  dispatcher_.set_sync("desktop_window_title",
                       [](main::Call&) -> main::Result { return main::ok_null(); });
  dispatcher_.set_sync("plugin:window|toggle_maximize", [this](main::Call&) -> main::Result {
    {
      support::MutexLock lock(mutex_);
      maximized_ = !maximized_;
    }
    // emit takes mutex_ itself, so the block above gives the lock up first.
    emit("desktop-window-resized", support::json::Object{});
    return main::ok_null();
  });
  dispatcher_.set_sync("plugin:window|scale_factor",
                       [](main::Call&) -> main::Result { return std::string("1"); });
  for (const char* command :
       {"plugin:window|minimize", "plugin:window|close", "plugin:window|start_dragging"}) {
    dispatcher_.set_sync(command, [](main::Call&) -> main::Result { return main::ok_null(); });
  }
}

// One page per connection: a reload is a new connection, so a new page whose channels start
// afresh, and the old page's channels fail as they do after a window's reload.
void Bridge::opened(const std::shared_ptr<Peer>& peer) {
  // The shell's callback holds the peer weakly: peers_ keeps it alive while connected, and a batch
  // that comes after the peer is gone is dropped.
  std::weak_ptr<Peer> weak = peer;
  const std::uint64_t page =
      app_.open_detached_page(std::string(window_label), [weak](std::string batch) {
        if (auto alive = weak.lock()) alive->send(std::move(batch));
      });
  support::MutexLock lock(mutex_);
  peers_.emplace(peer, page);
}

// Takes the entry out under the lock and closes the shell's page after releasing it. A peer that
// was never stored, or was closed before, returns early, so a page is closed once.
void Bridge::closed(const std::shared_ptr<Peer>& peer) {
  std::uint64_t page = 0;
  {
    support::MutexLock lock(mutex_);
    auto found = peers_.find(peer);
    if (found == peers_.end()) return;
    page = found->second;
    peers_.erase(found);
  }
  app_.close_detached_page(page);
}

std::uint32_t Bridge::page_count() {
  support::MutexLock lock(mutex_);
  return static_cast<std::uint32_t>(peers_.size());
}

void Bridge::emit(std::string_view event, const support::json::Value& payload) {
  // The text is built once, before locking, and the same batch goes to each peer: a toggle sends
  // [{"event":"desktop-window-resized","payload":{}}].
  std::string batch = "[{\"event\":";
  support::json::write_string(event, batch);
  batch += ",\"payload\":";
  support::json::write(payload, batch);
  batch += "}]";
  support::MutexLock lock(mutex_);
  for (const auto& [peer, page] : peers_) peer->send(batch);
}

std::optional<Request> Bridge::read(const std::shared_ptr<Peer>& peer, std::string_view message,
                                    bool binary) {
  auto request = read_request(message, binary);
  if (request) return std::move(*request);
  // With an id the page can match the error to its call; without one there is nothing to answer
  // to, so the error is just logged. Both ways the caller gets nothing and stops.
  if (request.error().id) {
    peer->send(answer_error_sentence(*request.error().id, request.error().message));
  } else {
    support::log::line("bridge: a frame without an id was dropped: {}", request.error().message);
  }
  return std::nullopt;
}

void Bridge::receive(const std::shared_ptr<Peer>& peer, std::string_view message, bool binary) {
  if (auto request = read(peer, message, binary)) handle(peer, std::move(*request));
}

void Bridge::take(const std::shared_ptr<Peer>& peer, std::string_view message, bool binary) {
  auto request = read(peer, message, binary);
  if (!request) return;
  // The task owns the peer and the request, because the caller's message view may be gone when it
  // runs. It is mutable so that the request can be moved on into handle.
  app_.post_to_main(
      [this, peer, request = std::move(*request)]() mutable { handle(peer, std::move(request)); });
}

void Bridge::handle(const std::shared_ptr<Peer>& peer, Request request) {
  const std::uint64_t id = request.id;
  // 0 stands for "no page", so a peer missing from the table ends at the check below.
  std::uint64_t page = 0;
  {
    support::MutexLock lock(mutex_);
    auto found = peers_.find(peer);
    if (found != peers_.end()) page = found->second;
  }
  // A frame that was on its way when the page went: nobody is left to answer.
  if (page == 0) return;
  shell::Invocation call;
  call.command = std::move(request.command);
  call.window = std::string(window_label);
  call.origin = std::string(shell::app_origin);
  call.page = page;
  if (request.body) {
    // A raw call has its bytes as the body, so its arguments travel beside them as JSON text in a
    // header, and call.args stays unset.
    shell::RawBody body;
    body.bytes = std::move(*request.body);
    std::string args;
    support::json::write(request.args, args);
    body.headers.emplace_back("orbivel-args", std::move(args));
    call.body = std::move(body);
  } else {
    call.args = std::move(request.args);
  }

  // Admission comes before the command lookup, so a refused call gets the refusal even when no
  // such command exists. An empty admission lets calls through.
  if (admission_) {
    if (auto refused = admission_(call.window, call.origin, call.command)) {
      peer->send(answer_error_sentence(id, *refused));
      return;
    }
  }
  // The name and the raw flag are taken now because dispatch is handed the call by move, and the
  // "not found" answer still needs the name.
  std::string name = call.command;
  const main::CommandSpec* spec = main::find_command(name);
  const bool raw = spec && main::raw_answer(*spec, call.body.has_value());
  // The callback holds its own copies of peer, id and raw, so an answer that comes after handle
  // has returned still reaches the right call.
  bool found = dispatcher_.dispatch(std::move(call), [peer, id, raw](main::Result result) {
    if (!result) {
      peer->send(answer_error(id, shell::failure_text(result.error())));
    } else {
      if (raw) {
        peer->send_binary(answer_bytes(id, *result));
      } else {
        peer->send(answer_ok(id, *result));
      }
    }
  });
  if (!found) peer->send(answer_error_sentence(id, "Command " + name + " not found"));
}

}  // namespace orbivel_desktop::bridge
