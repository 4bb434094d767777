#include "bridge/bridge.hpp"

#include <utility>

#include "bridge/messages.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace orbivel_desktop::bridge {

Bridge::Bridge(shell::App& app, shell::WindowConfig window) : app_(app) {
  window.label = std::string(window_label);
  if (auto made = app_.create_detached_window(window); !made) {
    support::log::line("bridge: the pages' window could not be made: {}", made.error().message);
  }
}

// One page per connection: a reload is a new connection, so a new page whose channels start
// afresh, and the old page's channels fail as they do after a window's reload.
void Bridge::opened(const std::shared_ptr<Peer>& peer) {
  std::weak_ptr<Peer> weak = peer;
  const std::uint64_t page =
      app_.open_detached_page(std::string(window_label), [weak](std::string batch) {
        if (auto alive = weak.lock()) alive->send(std::move(batch));
      });
  support::MutexLock lock(mutex_);
  peers_.emplace(peer, page);
}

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

std::optional<Request> Bridge::read(const std::shared_ptr<Peer>& peer, std::string_view message,
                                    bool binary) {
  auto request = read_request(message, binary);
  if (request) return std::move(*request);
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
  app_.post_to_main(
      [this, peer, request = std::move(*request)]() mutable { handle(peer, std::move(request)); });
}

void Bridge::handle(const std::shared_ptr<Peer>& peer, Request request) {
  const std::uint64_t id = request.id;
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
  // The page stands in for the app's own page, served here from another address.
  call.origin = std::string(shell::app_origin);
  call.page = page;
  if (request.body) {
    // As the ipc: scheme hands a raw call over: the body with its arguments' header.
    shell::RawBody body;
    body.bytes = std::move(*request.body);
    std::string args;
    support::json::write(request.args, args);
    body.headers.emplace_back("orbivel-args", std::move(args));
    call.body = std::move(body);
  }
  call.args = std::move(request.args);

  app_.invoke(std::move(call), shell::Reply::to([peer, id](shell::Reply::Answer answer) {
                using Kind = shell::Reply::Answer::Kind;
                switch (answer.kind) {
                  case Kind::value:
                    peer->send(answer_ok(id, answer.text));
                    break;
                  case Kind::bytes:
                    peer->send_binary(answer_bytes(id, answer.text));
                    break;
                  case Kind::error:
                    peer->send(answer_error(id, answer.text));
                    break;
                }
              }));
}

}  // namespace orbivel_desktop::bridge
