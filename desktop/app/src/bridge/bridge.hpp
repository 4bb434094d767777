// The page's calls, taken from its socket and handed to the shell's one invoke path as a
// window's calls are: the same admission, the same "not found" answer, the same bodies, the
// window commands included. The bridge adds only its socket. Each connected page is a detached
// page of the shell standing in for the page of one window outside the window system: the
// channels its calls hand over, the shell's events and what its window does come back to it in
// the batches a window's page gets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/messages.hpp"
#include "bridge/server.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "support/mutex.hpp"

namespace orbivel_desktop::bridge {

// The window every page on the bridge stands in for.
inline constexpr std::string_view window_label = "main";

class Bridge {
 public:
  // Makes the shell's detached window of `window` (labelled window_label whatever it says), on
  // the main thread before the loop runs. The app's command handler and admission answer the
  // pages.
  Bridge(shell::App& app, shell::WindowConfig window);

  void opened(const std::shared_ptr<Peer>& peer);
  void closed(const std::shared_ptr<Peer>& peer);
  // One message from a page (binary: a request with its raw body). On the main thread, as the
  // shell's calls.
  void receive(const std::shared_ptr<Peer>& peer, std::string_view message, bool binary = false);
  // The same from the connection's thread: the message is read there and only the call goes to
  // the main thread, as a window's call does.
  void take(const std::shared_ptr<Peer>& peer, std::string_view message, bool binary = false);
  // The pages connected now: each stands in for one window of the program.
  std::uint32_t page_count();

 private:
  // The message read: the request, or nothing when the page has been answered already.
  static std::optional<Request> read(const std::shared_ptr<Peer>& peer, std::string_view message,
                                     bool binary);
  // A request read from a page; on the main thread.
  void handle(const std::shared_ptr<Peer>& peer, Request request);

  shell::App& app_;

  support::Mutex mutex_;
  // Each page and its number in the shell.
  std::map<std::shared_ptr<Peer>, std::uint64_t> peers_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_desktop::bridge
