// The command surface: every "desktop_*" command the page may call and the window operations of
// its own title bar ("plugin:window|..."), their arguments, and the dispatcher that checks them
// before a body runs.
//
// A body is registered by the part that owns it. A command whose body is not registered yet
// answers "<command> is not available in this build." rather than pretending to work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"
#include "support/error.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::main {

enum class Mode { sync, async };

enum class ArgKind {
  string,
  boolean,
  optional_string,   // missing or null: absent
  optional_boolean,  // missing or null: absent
  paths,             // array of strings
  bytes,             // array of integers 0..255
  headers,           // object of strings
  channel,           // the id (0..2^32-1) of a channel the page created
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  bool uses_window;
  std::vector<ArgSpec> args;
  bool raw_body = false;  // arguments come as a raw body with headers (ipc scheme)
  // A command also taken as a raw body: its other arguments in the "orbivel-args" header, this
  // bytes argument as the body. Such a call is answered raw as well (see raw_answer).
  std::string_view body_argument = {};
};

// Whether the answer of a call of `spec` is raw bytes rather than JSON text: a call that came
// with a raw body for a command with a body argument.
bool raw_answer(const CommandSpec& spec, bool raw_call);

// Every command, in the order of the command surface.
std::span<const CommandSpec> commands();
// The command of that name; nothing for names outside 18..38 characters or not in the table.
const CommandSpec* find_command(std::string_view name);

// Arguments read and checked against a CommandSpec.
class Arguments {
 public:
  using Entry = std::variant<std::monostate, std::string, bool, std::vector<std::string>,
                             std::vector<std::uint8_t>,
                             std::vector<std::pair<std::string, std::string>>, shell::Channel>;

  // Required kinds: the value (a wrong key is the caller's fault and gives an empty value).
  const std::string& string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  // Optional kinds: nothing when the page left the key out or sent null.
  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  const std::vector<std::string>& paths(std::string_view key) const;
  const std::vector<std::uint8_t>& bytes(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& headers(std::string_view key) const;
  // Moves the channel out; later calls get an invalid channel.
  shell::Channel take_channel(std::string_view key);

  void set(std::string_view key, Entry entry) { entries_[std::string(key)] = std::move(entry); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// The shell's argument error for `key` of `command` (code "invalid_arguments").
support::Error argument_error(std::string_view command, std::string_view key,
                              std::string_view problem);

// Reads `args` (a JSON object) for `spec`: the first missing or mistyped key in table order, or
// a key the command does not take, refuses the whole call with the shell's argument error.
// `channel` makes the channel of a channel argument from its id.
support::Result<Arguments> read_arguments(
    const CommandSpec& spec, const support::json::Value& args,
    const std::function<shell::Channel(std::uint32_t)>& channel);

// Reads a raw call of a command with a body argument: the other arguments from the JSON object of
// the "orbivel-args" header (as read_arguments would), the body's bytes as the body argument. The
// bytes move out of `body`.
support::Result<Arguments> read_raw_arguments(
    const CommandSpec& spec, shell::RawBody& body,
    const std::function<shell::Channel(std::uint32_t)>& channel);

// A body's answer: the result's JSON text, or the error the page receives in the one failure
// shape, {"code": ..., "message": ...} (shell::Reply::reject).
using Result = support::Expected<std::string, support::Error>;
Result ok_null();
Result ok(const support::json::Value& value);
// A sentence without a code of its own fails with "failed".
Result failure(std::string_view sentence);
Result failure(support::Error error);
// "<command> is not available in this build." (code "unavailable").
Result unavailable(std::string_view command);
// An outcome's answer: its value (null when there is none) or its error.
template <typename T, typename E>
Result answer(const support::Expected<T, E>& outcome) {
  if (!outcome) return failure(outcome.error());
  if constexpr (std::is_void_v<T>) {
    return ok_null();
  } else {
    return ok(*outcome);
  }
}

struct Call {
  shell::App* app = nullptr;
  std::string command;
  std::string window;  // the calling window's label
  std::uint64_t page = 0;
  Arguments args;
  std::optional<shell::RawBody> body;
};

using SyncBody = std::function<Result(Call&)>;
using AsyncBody = std::function<boost::asio::awaitable<Result>(Call)>;
using Answer = std::function<void(Result)>;

class Dispatcher {
 public:
  explicit Dispatcher(shell::App& app) : app_(app) {}

  // Registration happens before the event loop runs. A body of the wrong mode for its command
  // is refused (false).
  bool set_sync(std::string_view command, SyncBody body);
  bool set_async(std::string_view command, AsyncBody body);

  // False when the name is not a command (the shell then says it was not found). Otherwise
  // the arguments are checked, then a sync body runs here and an async one as a task;
  // `answer` gets the result once.
  bool dispatch(shell::Invocation call, Answer answer);

  // dispatch() as the shell's command handler.
  shell::CommandHandler handler();

 private:
  shell::App& app_;
  std::map<std::string, SyncBody, std::less<>> sync_;
  std::map<std::string, AsyncBody, std::less<>> async_;
};

// The checks of "desktop_open_authentication_url": an absolute http or https URL with a host and
// no user name or password, at most 8192 bytes, and - as its raw text is what gets opened -
// without control characters, spaces or DEL anywhere. "Invalid browser URL" otherwise.
support::Result<void> check_authentication_url(std::string_view url);

}  // namespace orbivel_desktop::main
