/*
 * Holds the table of commands a page may call and carries a call from the shell to its registered
 * body. A call is looked up by name, its arguments are checked against the table's entry, and the
 * body's result goes back through the reply. Synchronous commands run inside dispatch, while
 * asynchronous ones are read and run in a spawned coroutine. Bodies must be registered under a
 * name and mode that the table knows. The table is shared, constant state, which lets pointers to
 * its entries be passed around freely.
 */
#include "main/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::main {

namespace {

using K = ArgKind;
constexpr Mode S = Mode::sync;
constexpr Mode A = Mode::async;

// Built on the first call and constant from then on, so pointers and references to its entries
// stay valid while coroutines are suspended. A new command needs an entry here before a body can
// be registered for it, and its name must fit the length bounds in find_command.
const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> specs = {
      {"desktop_window_state", S, true, {}},
      // The page's own title bar, on the calling window.
      {"plugin:window|minimize", S, true, {}},
      {"plugin:window|toggle_maximize", S, true, {}},
      {"plugin:window|close", S, true, {}},
      {"plugin:window|start_dragging", S, true, {}},
      {"plugin:window|scale_factor", S, true, {}},
      {"desktop_open_authentication_url", S, false, {{"url", K::string}}},
      {"desktop_window_title", S, true, {{"name", K::string}, {"computerId", K::string}}},
      {"desktop_cancel_attachment_presentation", S, true, {{"id", K::string}}},
      {"desktop_pick_workspace_folder", A, true, {}},
      {"desktop_read_dropped_files", A, true, {{"paths", K::paths}}},
      {"desktop_read_clipboard", A, false, {}},
      {"desktop_present_attachment", A, true, {}, true},
      {"desktop_check_for_updates", A, false, {}},
      {"desktop_update_readiness", A, false, {}},
      {"desktop_prepare_update",
       A,
       false,
       {{"version", K::string}, {"filename", K::string}, {"progress", K::channel}}},
      {"desktop_download_update", A, false, {{"version", K::string}, {"filename", K::string}}},
      {"desktop_install_update", A, false, {{"version", K::string}}},
      {"desktop_agent_start", A, false, {}},
      {"desktop_agent_restart", A, false, {}},
      {"desktop_agent_stop", A, false, {}},
      {"desktop_agent_status", A, false, {}},
      {"desktop_socket_open",
       A,
       true,
       {{"id", K::string},
        {"address", K::string},
        {"certificatePem", K::optional_string},
        {"local", K::optional_boolean},
        {"profileId", K::optional_string},
        {"events", K::channel}}},
      {"desktop_socket_send", A, true, {{"id", K::string}, {"data", K::bytes}}},
      {"desktop_socket_close", A, true, {{"id", K::string}}},
      {"desktop_agent_http_request",
       A,
       true,
       {{"transferId", K::string},
        {"address", K::string},
        {"certificatePem", K::optional_string},
        {"local", K::optional_boolean},
        {"socketId", K::optional_string},
        {"method", K::string},
        {"path", K::string},
        {"token", K::string},
        {"deviceId", K::string},
        {"headers", K::headers},
        {"body", K::bytes},
        {"progress", K::channel}},
       false,
       "body"},
      {"desktop_agent_http_cancel", A, true, {{"transferId", K::string}}},
      {"desktop_account_sign_in", A, true, {{"mode", K::string}}},
      {"desktop_account_sign_out", A, true, {}},
      {"desktop_account_cancel", A, true, {}},
      {"desktop_account_verify", A, false, {}},
      {"desktop_account_restore", A, false, {}},
      {"desktop_account_computers", A, false, {}},
      {"desktop_computers_list", A, false, {}},
      {"desktop_computers_save",
       A,
       false,
       {{"id", K::optional_string},
        {"name", K::string},
        {"address", K::string},
        {"token", K::optional_string},
        {"retrust", K::boolean},
        {"fingerprint", K::optional_string}}},
      {"desktop_computers_resolve", A, false, {{"id", K::string}}},
      {"desktop_computers_forget", A, false, {{"id", K::string}}},
      {"desktop_access_request", A, false, {{"computerId", K::string}}},
      {"desktop_access_status", A, false, {{"requestId", K::string}}},
      {"desktop_access_keep", A, false, {{"requestId", K::string}}},
      {"desktop_access_cancel", A, false, {{"requestId", K::string}, {"dismiss", K::boolean}}},
      {"desktop_access_saved_requests", A, false, {}},
      {"desktop_access_devices", A, false, {{"computerId", K::string}}},
      {"desktop_access_revoke",
       A,
       false,
       {{"computerId", K::string}, {"registrationEpoch", K::string}, {"grantId", K::string}}},
      {"desktop_access_owner_requests", A, false, {}},
      {"desktop_access_decide",
       A,
       false,
       {{"requestId", K::string}, {"bindingDigest", K::string}, {"approve", K::boolean}}},
      {"desktop_local_access_context", A, false, {}},
      {"desktop_local_access_devices",
       A,
       false,
       {{"computerId", K::string}, {"registrationEpoch", K::string}}},
      {"desktop_local_access_revoke",
       A,
       false,
       {{"computerId", K::string}, {"registrationEpoch", K::string}, {"grantId", K::string}}},
      {"desktop_pairing_start", A, true, {}},
      {"desktop_pairing_status", A, true, {{"id", K::string}}},
      {"desktop_pairing_decide",
       A,
       true,
       {{"id", K::string}, {"requestId", K::string}, {"approve", K::boolean}}},
      {"desktop_pairing_cancel", A, true, {{"id", K::string}}},
  };
  return specs;
}

// These texts end the sentence built by argument_error, so they must read well after its colon.
std::string_view expected_text(ArgKind kind) {
  switch (kind) {
    case K::string:
      return "expected a string";
    case K::boolean:
      return "expected a boolean";
    case K::optional_string:
      return "expected a string or null";
    case K::optional_boolean:
      return "expected a boolean or null";
    case K::paths:
      return "expected an array of path strings";
    case K::bytes:
      return "expected an array of integers from 0 to 255";
    case K::headers:
      return "expected an object of strings";
    case K::channel:
      return "expected a channel id";
  }
  return "expected another kind of value";
}

// The entry for one present value, or nothing when the value is of the wrong kind.
std::optional<Arguments::Entry> read_entry(
    ArgKind kind, const support::json::Value& value,
    const std::function<shell::Channel(std::uint32_t)>& channel) {
  switch (kind) {
    case K::string:
    case K::optional_string:
      // Null is accepted for the optional kind alone and becomes an entry without a string; a null
      // for the plain kind falls through to the refusal.
      if (value.is_null() && kind == K::optional_string) return Arguments::Entry{};
      if (const auto* s = value.if_string()) return Arguments::Entry{*s};
      return std::nullopt;
    case K::boolean:
    case K::optional_boolean:
      if (value.is_null() && kind == K::optional_boolean) return Arguments::Entry{};
      if (const auto* b = value.if_bool()) return Arguments::Entry{*b};
      return std::nullopt;
    case K::paths: {
      const auto* array = value.if_array();
      if (!array) return std::nullopt;
      std::vector<std::string> paths;
      for (const auto& item : *array) {
        // One item of the wrong type refuses the whole array, so a body doesn't get a shortened
        // list.
        if (!item.is_string()) return std::nullopt;
        paths.push_back(*item.if_string());
      }
      return Arguments::Entry{std::move(paths)};
    }
    case K::bytes: {
      const auto* array = value.if_array();
      if (!array) return std::nullopt;
      std::vector<std::uint8_t> bytes;
      bytes.reserve(array->size());
      for (const auto& item : *array) {
        const auto* n = item.if_u64();
        // Checked before the narrowing cast: 256 would otherwise turn into 0 and corrupt the data
        // unnoticed.
        if (!n || *n > 255) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(*n));
      }
      return Arguments::Entry{std::move(bytes)};
    }
    case K::headers: {
      const auto* object = value.if_object();
      if (!object) return std::nullopt;
      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& [name, item] : *object) {
        if (!item.is_string()) return std::nullopt;
        headers.emplace_back(name, *item.if_string());
      }
      return Arguments::Entry{std::move(headers)};
    }
    case K::channel: {
      const auto* n = value.if_u64();
      // Channel ids are 32 bits wide. Without this test 4294967296 would be cut down to 0 and name
      // another channel.
      if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
      // The one kind with an effect beyond reading: the maker creates a channel for the calling
      // window and page.
      return Arguments::Entry{channel(static_cast<std::uint32_t>(*n))};
    }
  }
  return std::nullopt;
}

bool optional_kind(ArgKind kind) {
  return kind == K::optional_string || kind == K::optional_boolean;
}

template <typename T>
const T& entry_or_empty(const std::map<std::string, Arguments::Entry, std::less<>>& entries,
                        std::string_view key) {
  // One constant per type, living as long as the program, so a reference can be returned even if
  // nothing is stored under the key.
  static const T empty{};
  auto found = entries.find(key);
  if (found == entries.end()) return empty;
  // An entry of another type counts as missing. A body that asks for a key with the wrong accessor
  // therefore gets an empty value, not an error.
  const T* value = std::get_if<T>(&found->second);
  return value ? *value : empty;
}

}  // namespace

std::span<const CommandSpec> commands() {
  return table();
}

const CommandSpec* find_command(std::string_view name) {
  // A quick way out before the linear search. The bounds are the lengths of the shortest and
  // longest names in the table, desktop_agent_stop with 18 and
  // desktop_cancel_attachment_presentation with 38, and must be widened if a new name falls
  // outside them.
  if (name.size() < 18 || name.size() > 38) return nullptr;
  for (const auto& spec : table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The reference points into these arguments, or to a shared empty string, so it must not be kept
// longer than they live.
const std::string& Arguments::string(std::string_view key) const {
  return entry_or_empty<std::string>(entries_, key);
}
// A missing key reads as false. For a required boolean that can't be confused with an omitted one,
// because reading the arguments has already refused the call.
bool Arguments::boolean(std::string_view key) const {
  return entry_or_empty<bool>(entries_, key);
}
// Returns a copy, with nullopt for a key left out and for one sent as null; an empty string stays
// distinct from both.
std::optional<std::string> Arguments::optional_string(std::string_view key) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&found->second)) return *s;
  return std::nullopt;
}
std::optional<bool> Arguments::optional_boolean(std::string_view key) const {
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&found->second)) return *b;
  return std::nullopt;
}
const std::vector<std::string>& Arguments::paths(std::string_view key) const {
  return entry_or_empty<std::vector<std::string>>(entries_, key);
}
const std::vector<std::uint8_t>& Arguments::bytes(std::string_view key) const {
  return entry_or_empty<std::vector<std::uint8_t>>(entries_, key);
}
const std::vector<std::pair<std::string, std::string>>& Arguments::headers(
    std::string_view key) const {
  return entry_or_empty<std::vector<std::pair<std::string, std::string>>>(entries_, key);
}
// Hands the channel over once: the entry is emptied after the move, so a second take of the same
// key gives a default channel, as does a missing key.
shell::Channel Arguments::take_channel(std::string_view key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return {};
  auto* channel = std::get_if<shell::Channel>(&found->second);
  if (!channel) return {};
  shell::Channel taken = std::move(*channel);
  found->second = std::monostate{};
  return taken;
}

// For example, a text sent as retrust gives "invalid args `retrust` for command
// `desktop_computers_save`: expected a boolean".
support::Error argument_error(std::string_view command, std::string_view key,
                              std::string_view problem) {
  return support::Error("invalid_arguments", fmt::format("invalid args `{}` for command `{}`: {}",
                                                         key, command, problem));
}

namespace {

support::Result<Arguments> read_arguments_except(
    const CommandSpec& spec, const support::json::Value& args,
    const std::function<shell::Channel(std::uint32_t)>& channel, std::string_view skipped) {
  // Works in two passes: first the table's arguments are looked up and converted in their listed
  // order, then the object's own keys are checked against the table. The first problem found ends
  // the reading and is the one reported.
  const auto* object = args.if_object();
  if (!object) {
    return support::fail(argument_error(spec.name, "args", "expected an object of named arguments"));
  }
  Arguments read;
  for (const auto& arg : spec.args) {
    // The skipped argument is the one that the raw body supplies, so its absence from the object
    // is no error.
    if (!skipped.empty() && arg.key == skipped) continue;
    const auto* value = args.find(arg.key);
    // A required argument that is missing or null stops here. An optional one that is missing is
    // passed over, while an optional null goes on to read_entry.
    if (!value || (value->is_null() && !optional_kind(arg.kind))) {
      if (optional_kind(arg.kind)) continue;
      return support::fail(argument_error(spec.name, arg.key, "a value is required"));
    }
    auto entry = read_entry(arg.kind, *value, channel);
    if (!entry)
      return support::fail(argument_error(spec.name, arg.key, expected_text(arg.kind)));
    read.set(arg.key, std::move(*entry));
  }
  for (const auto& member : *object) {
    const std::string& key = member.first;
    // The skipped key counts as unknown although the table lists it: its bytes must come from the
    // raw body and can't be given a second time in the JSON.
    bool known = key != skipped && std::any_of(spec.args.begin(), spec.args.end(),
                                               [&](const ArgSpec& arg) { return arg.key == key; });
    if (!known) {
      return support::fail(argument_error(spec.name, key, "the command takes no such key"));
    }
  }
  return read;
}

}  // namespace

// Reads a call whose large argument travels as raw bytes and whose other arguments travel as JSON
// in a header. It spares the page from spelling the bytes out as an array of numbers.
support::Result<Arguments> read_raw_arguments(
    const CommandSpec& spec, shell::RawBody& body,
    const std::function<shell::Channel(std::uint32_t)>& channel) {
  if (spec.body_argument.empty()) {
    return support::fail(argument_error(spec.name, "body", "the command takes no raw body"));
  }
  // Without the header the arguments count as an empty object, so the refusal names the first
  // required key that is missing.
  support::json::Value args = support::json::Object{};
  for (const auto& [name, value] : body.headers) {
    // The loop doesn't stop at a match: if the header is repeated, the last one counts, but one
    // that fails to parse refuses the call at once.
    if (name != "orbivel-args") continue;
    auto parsed = support::json::parse(value);
    if (!parsed) {
      return support::fail(argument_error(spec.name, "args", "expected an object of named arguments"));
    }
    args = std::move(*parsed);
  }
  auto read = read_arguments_except(spec, args, channel, spec.body_argument);
  if (!read) return read;
  read->set(spec.body_argument, std::vector<std::uint8_t>(body.bytes.begin(), body.bytes.end()));
  // The bytes have just been copied into the arguments. Giving up this buffer avoids holding a
  // large body twice while the command runs; the headers stay.
  body.bytes.clear();
  body.bytes.shrink_to_fit();
  return read;
}

support::Result<Arguments> read_arguments(
    const CommandSpec& spec, const support::json::Value& args,
    const std::function<shell::Channel(std::uint32_t)>& channel) {
  return read_arguments_except(spec, args, channel, {});
}

// Bytes go back only to a caller that sent bytes, and only for a command with a body argument. The
// same command called with plain JSON gets a JSON answer.
bool raw_answer(const CommandSpec& spec, bool raw_call) {
  return raw_call && !spec.body_argument.empty();
}

// A successful result is JSON text, not a value, so a command with nothing to say has to answer
// the word null.
Result ok_null() {
  return std::string("null");
}

Result ok(const support::json::Value& value) {
  return support::json::to_text(value);
}

// Gives the sentence the general code "failed". The overload below keeps the code that an error
// already has, which is why callers pass the whole error where they have one.
Result failure(std::string_view sentence) {
  return support::fail("failed", std::string(sentence));
}

Result failure(support::Error error) {
  return support::fail(std::move(error));
}

// The answer for a command that is in the table but has no body registered, as opposed to an
// unknown name, which dispatch turns down by returning false.
Result unavailable(std::string_view command) {
  return support::fail("unavailable", fmt::format("{} is not available in this build.", command));
}

// Stores nothing and returns false if the name is not in the table or is listed as asynchronous.
// Registering a name again replaces its earlier body.
bool Dispatcher::set_sync(std::string_view command, SyncBody body) {
  const auto* spec = find_command(command);
  if (!spec || spec->mode != Mode::sync) return false;
  sync_[std::string(command)] = std::move(body);
  return true;
}

// The counterpart for asynchronous commands. Keeping two maps means that a body can't be run in
// the wrong mode.
bool Dispatcher::set_async(std::string_view command, AsyncBody body) {
  const auto* spec = find_command(command);
  if (!spec || spec->mode != Mode::async) return false;
  async_[std::string(command)] = std::move(body);
  return true;
}

namespace {

using ChannelMaker = std::function<shell::Channel(std::uint32_t)>;

// The call that a body gets: its arguments read and checked, or the sentence refusing it.
support::Result<Call> read_call(shell::App& app, const CommandSpec& spec,
                                shell::Invocation invocation, const ChannelMaker& channel) {
  // Takes one of three routes: a raw_body command gets the body untouched and no arguments, a raw
  // call to a command with a body argument is read from header and bytes, and the remaining calls
  // are read from JSON.
  Call call;
  call.app = &app;
  call.command = std::move(invocation.command);
  call.window = std::move(invocation.window);
  call.page = invocation.page;
  if (spec.raw_body) {
    if (!invocation.body) {
      return support::fail(argument_error(spec.name, "body", "expected a raw body with headers"));
    }
    // The arguments stay empty on this route; the command's body reads the headers and bytes for
    // itself.
    call.body = std::move(invocation.body);
    return call;
  }
  if (invocation.body && !spec.body_argument.empty()) {
    auto args = read_raw_arguments(spec, *invocation.body, channel);
    if (!args) return support::fail(std::move(args).error());
    call.args = std::move(*args);
    // Moved after the reading, which has emptied its bytes, so the body finds the data in the
    // arguments and the headers here.
    call.body = std::move(invocation.body);
    return call;
  }
  // Arguments may arrive as unparsed text. Parsing them here, and not when the call comes in, puts
  // the cost on whichever thread reads the call.
  if (invocation.args_text) {
    auto parsed = support::json::parse(*invocation.args_text);
    if (!parsed || !parsed->is_object()) {
      return support::fail("invalid_arguments", "Invalid command message");
    }
    invocation.args = std::move(*parsed);
  }
  auto args = read_arguments(spec, invocation.args, channel);
  if (!args) return support::fail(std::move(args).error());
  call.args = std::move(*args);
  return call;
}

}  // namespace

// Returns false for an unknown name without using the answer, leaving the reply to the caller. A
// known command returns true even if it is refused, since the refusal is delivered through the
// answer.
bool Dispatcher::dispatch(shell::Invocation invocation, Answer answer) {
  const CommandSpec* spec = find_command(invocation.command);
  if (!spec) return false;
  // Made before the invocation is moved away, because it needs the window and page that the
  // channels belong to.
  ChannelMaker channel = app_.channels(invocation.window, invocation.page);

  if (spec->mode == Mode::sync) {
    auto call = read_call(app_, *spec, std::move(invocation), channel);
    // Arguments are checked before the body is looked up, so a malformed call gets the argument
    // error even if the command is unavailable.
    if (!call) {
      answer(failure(call.error()));
      return true;
    }
    auto body = sync_.find(spec->name);
    answer(body == sync_.end() ? unavailable(spec->name) : body->second(*call));
    return true;
  }
  // The arguments of a call that runs on the runtime are read there as well: a socket's message
  // or a file spelled out as numbers then holds up no other call waiting for the main thread.
  auto body = async_.find(spec->name);
  // A copy of the body, not a reference into the map. It moves into the coroutine below, where it
  // keeps the closure and its captures alive until the body's own coroutine has ended.
  AsyncBody run = body == async_.end() ? AsyncBody() : body->second;
  // The lambda captures nothing and takes everything as parameters, because a coroutine's frame
  // keeps its parameters but not the captures of a temporary closure. The spec can be a reference
  // as it points into the static table; the app must outlive the coroutine.
  app_.spawn([](shell::App& app, const CommandSpec& spec, shell::Invocation invocation,
                ChannelMaker channel, AsyncBody run,
                Answer answer) -> boost::asio::awaitable<void> {
    auto call = read_call(app, spec, std::move(invocation), channel);
    if (!call) {
      answer(failure(call.error()));
    } else if (!run) {
      answer(unavailable(spec.name));
    } else {
      // The call is moved into the body, which then owns its arguments and channels for as long as
      // it runs.
      answer(co_await run(std::move(*call)));
    }
  }(app_, *spec, std::move(invocation), std::move(channel), std::move(run), std::move(answer)));
  return true;
}

// The handler keeps a pointer to this dispatcher, which must therefore stay in place and outlive
// it.
shell::CommandHandler Dispatcher::handler() {
  return [this](shell::Invocation call, shell::Reply reply) {
    const CommandSpec* spec = find_command(call.command);
    // Decided before the call is moved into dispatch, since afterwards its body can no longer be
    // consulted. An unknown command gives false, and dispatch then reports it as not handled.
    const bool raw = spec && raw_answer(*spec, call.body.has_value());
    return dispatch(std::move(call), [reply, raw](Result result) {
      // Only a success can go back as bytes; an error is rejected in the same form for raw and
      // plain calls.
      if (result && raw) {
        reply.resolve_bytes(std::move(*result), "application/octet-stream");
      } else if (result) {
        reply.resolve(std::move(*result));
      } else {
        reply.reject(result.error());
      }
    });
  };
}

}  // namespace orbivel_desktop::main
