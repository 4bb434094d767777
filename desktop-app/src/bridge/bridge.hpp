// The page's calls, taken from its socket and handed to the desktop's real dispatcher as the
// shell would hand them from a window: the same admission, the same "not found" answer, the
// same bodies. There is no window, so the window's own commands are answered by a stand-in
// that remembers what the page asked of it. Each connected page is a page of the shell outside
// any window: the channels its calls hand over and the shell's events come back to it in the
// batches a window's page gets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/messages.hpp"
#include "bridge/server.hpp"
#include "main/dispatcher.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/json/value.hpp"
#include "support/mutex.hpp"

namespace orbivel_desktop::bridge {

// The window every page on the bridge stands in for.
inline constexpr std::string_view window_label = "main";

class Bridge {
 public:
  Bridge(shell::App& app, main::Dispatcher& dispatcher, shell::Admission admission);

  // "desktop_window_state", "desktop_window_title" and the title bar's window operations,
  // answered by the stand-in window.
  void register_window_commands();

  void opened(const std::shared_ptr<Peer>& peer);
  void closed(const std::shared_ptr<Peer>& peer);
  // One message from a page (binary: a request with its raw body). On the main thread, as the
  // shell's calls.
  void receive(const std::shared_ptr<Peer>& peer, std::string_view message, bool binary = false);
  // The same from the connection's thread: the message is read there and only the call goes to
  // the main thread, as a window's call does.
  void take(const std::shared_ptr<Peer>& peer, std::string_view message, bool binary = false);
  // An event of the stand-in window to every page, ahead of anything the shell has queued.
  void emit(std::string_view event, const support::json::Value& payload);
  // The pages connected now: each stands in for one window of the program.
  std::uint32_t page_count();

 private:
  // The message read: the request, or nothing when the page has been answered already.
  static std::optional<Request> read(const std::shared_ptr<Peer>& peer, std::string_view message,
                                     bool binary);
  // A request read from a page; on the main thread.
  void handle(const std::shared_ptr<Peer>& peer, Request request);

  shell::App& app_;
  main::Dispatcher& dispatcher_;
  shell::Admission admission_;

  support::Mutex mutex_;
  // Each page and its number in the shell.
  std::map<std::shared_ptr<Peer>, std::uint64_t> peers_ SUPPORT_GUARDED_BY(mutex_);
  bool maximized_ SUPPORT_GUARDED_BY(mutex_) = false;
};

}  // namespace orbivel_desktop::bridge
