// Calls from the page and what goes back to it.
//
// A page calls a command by name with a JSON object of arguments (script message "orbivel"), or
// with a raw byte body and headers (POST "ipc://localhost/<command>"). Every call, whichever way
// it came, goes through App::invoke: the caller's origin is checked, the admission callback
// asked, then the call is handed to the command handler with a Reply that may be completed later
// from any thread. Channels and events go back to the page
// batched per main-loop idle as `window.__orbivelReceive([...])`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::shell {

// The only origin whose pages may call commands.
inline constexpr std::string_view app_origin = "orbivel://app";

struct RawBody {
  std::string bytes;
  // Request headers with lower-case names, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Invocation {
  std::string command;
  support::json::Value args;  // an object; empty for a raw-body call
  // A window's call leaves its arguments as the JSON text of `args`, unread: reading them (a
  // socket message is 64 KiB spelled out as numbers) is left to whoever runs the command, so
  // that the main thread does not for the commands it does not run.
  std::optional<std::string> args_text;
  std::optional<RawBody> body;  // set for a call through the ipc scheme
  std::string window;           // label of the calling page's window
  std::string origin;           // the calling page's origin, e.g. "orbivel://app"
  std::uint64_t page = 0;       // the calling page's generation in its window (see Channel)
};

// The answer to one call. Copies share one answer: the first resolve or reject wins and the rest
// are ignored. Safe from any thread; the answer reaches the page from the main thread. A call
// whose every copy is dropped without an answer is rejected with "Command ended without an
// answer" (code "unanswered").
//
// Every command fails to the page in one shape, the JSON object {"code": ..., "message": ...}:
// the code for the page's programs, the message for the person reading it.
class Reply {
 public:
  // What reaches the page: a result's JSON text, raw bytes, or an error's JSON text.
  struct Answer {
    enum class Kind { value, bytes, error } kind = Kind::error;
    std::string text;
    std::string mime_type;
  };
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A reply that hands its answer to `deliver`, once, on the main thread: how a transport of its
  // own (the test bridge's socket) takes the answers of App::invoke.
  static Reply to(std::function<void(Answer)> deliver);

  // `json_text` is the result's JSON text ("null" for none). The page receives the text itself
  // and parses it: a value handed across would lose its keys' order.
  void resolve(std::string json_text) const;
  // Raw bytes as the reply body (ipc calls only; a script-message call gets them as a string).
  void resolve_bytes(std::string bytes, std::string mime_type) const;
  // Fails the call with `error`'s code and message; its causes stay on this side.
  void reject(const support::Error& error) const;
  // A refusal by the shell itself: `sentence` with the code "refused".
  void reject_sentence(std::string_view sentence) const;

 private:
  std::shared_ptr<State> state_;
};

// Routes a call to its body. False: no such command (the shell answers "Command <name> not
// found"; the Reply is not used). Runs on the main thread.
using CommandHandler = std::function<bool(Invocation call, Reply reply)>;

// The failure shape's JSON text.
std::string failure_text(const support::Error& error);

// Whether the page of `origin` in window `window` may call `command`: nothing when it may, else
// the refusal text. Only pages of app_origin get this far.
using Admission = std::function<std::optional<std::string>(
    std::string_view window, std::string_view origin, std::string_view command)>;

class Outbox;

// A stream of messages from one running call to the page that made it, by the id the page chose.
// Bound to that page: once the window loads another page (a reload included) or is gone, sends
// fail and nothing more is delivered. Move-only; messages carry their index in send order.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<Outbox> outbox, std::uint64_t page, std::uint32_t id)
      : outbox_(std::move(outbox)), page_(page), id_(id) {}
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;

  // False when the page is gone; then nothing was queued.
  bool send(const support::json::Value& message);
  bool send_text(std::string_view json_text);
  // The end marker; the channel sends nothing after it.
  bool end();

  std::uint32_t id() const { return id_; }
  bool valid() const { return outbox_ != nullptr; }

 private:
  std::shared_ptr<Outbox> outbox_;
  std::uint64_t page_ = 0;
  std::uint32_t id_ = 0;
  std::uint32_t next_index_ = 0;
  bool ended_ = false;
};

}  // namespace orbivel_desktop::shell
