/*
 * Carries calls between the page and native objects as JSON text. Registry keeps live instances
 * under numeric handles: create makes one from the class table and answers its handle, call and
 * function read the argument text, run the target and turn its outcome into text, and remove drops
 * an instance. Errors leave these three as text too, as an object with a code and an error, so the
 * caller gets a string either way. Integers in arguments and results are checked because the page
 * holds numbers as doubles.
 */
#include "libclient/boundary.hpp"

#include <string>
#include <utility>

#include "support/error_texts.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace {

// The page's numbers are doubles: integers beyond this magnitude would arrive rounded.
constexpr std::uint64_t kMaxExactInteger = (std::uint64_t{1} << 53) - 1;

// Walks the value depth first and stops at the first integer out of range. One path string grows
// on the way down and is cut back after each member, so the error can name the place: in
// {"a":[1,9007199254740992]} it is $.a[1].
support::Result<void> check_at(const Json& value, std::string& path) {
  if (const auto* u = value.if_u64(); u && *u > kMaxExactInteger) {
    return support::fail("inexact_number", "number " + std::to_string(*u) + " at " + path +
                                               " is beyond the page's exact range (2^53 - 1)");
  }
  if (const auto* i = value.if_i64(); i && *i < -static_cast<std::int64_t>(kMaxExactInteger)) {
    return support::fail("inexact_number", "number " + std::to_string(*i) + " at " + path +
                                               " is beyond the page's exact range (2^53 - 1)");
  }
  if (const auto* array = value.if_array()) {
    const std::size_t mark = path.size();
    for (std::size_t n = 0; n < array->size(); ++n) {
      path += "[" + std::to_string(n) + "]";
      auto checked = check_at((*array)[n], path);
      if (!checked) return checked;
      path.resize(mark);
    }
  } else if (const auto* object = value.if_object()) {
    const std::size_t mark = path.size();
    for (const auto& [key, member] : *object) {
      path += "." + key;
      auto checked = check_at(member, path);
      if (!checked) return checked;
      path.resize(mark);
    }
  }
  return {};
}

// An argument text: empty means no argument (null); anything else must be one exact JSON value.
support::Result<Json> read_argument(std::string_view text) {
  if (text.empty()) return Json{};
  auto parsed = support::json::parse(text);
  if (!parsed)
    return support::fail("invalid_argument", "invalid argument: " + parsed.error().message());
  auto checked = check_exact_numbers(*parsed);
  if (!checked) return support::unexpected(prefixed("invalid argument: ", checked.error()));
  return std::move(*parsed);
}

// A failed outcome, an inexact number and text that cannot be written each become an error object;
// a partly written string is dropped.
std::string result_text(const Outcome& outcome) {
  if (!outcome) return error_text(outcome.error());
  auto checked = check_exact_numbers(*outcome);
  if (!checked) return error_text(prefixed("invalid result: ", checked.error()));
  std::string text;
  if (!support::json::write(*outcome, text)) {
    return error_text(support::Error("invalid_result", "invalid result: text is not UTF-8"));
  }
  return text;
}

}  // namespace

// Also records the error, so call it once for each error that is really answered.
std::string error_text(const support::Error& error) {
  support::record_error_text("libclient", error.code, error.message);
  support::json::Object object;
  object.emplace("code", Json(error.code));
  object.emplace("error", Json(error.message));
  return support::json::to_text(Json(std::move(object)));
}

support::Result<void> check_exact_numbers(const Json& value) {
  std::string path = "$";
  return check_at(value, path);
}

Outcome unknown_method(std::string_view method) {
  return support::fail("unknown_method", "unknown method \"" + std::string(method) + "\"");
}

Outcome Workflow::call(std::string_view method, const Json& arg) {
  if (method == "dispatch") return dispatch(arg);
  if (method == "snapshot") return snapshot();
  if (method == "is_effect_current") return Json(is_effect_current(arg));
  return call_other(method, arg);
}

// The fallback for a workflow that adds no methods of its own to the three in call.
Outcome Workflow::call_other(std::string_view method, const Json&) {
  return unknown_method(method);
}

// The spans view the caller's tables without owning them, so the tables must outlive the registry.
Registry::Registry(std::span<const ClassEntry> classes, std::span<const FunctionEntry> functions)
    : classes_(classes), functions_(functions) {}

// The argument is read before anything is looked up: text the page cannot send exactly is
// refused the same way wherever it goes.
std::string Registry::create(std::string_view class_name, std::string_view args) {
  auto arg = read_argument(args);
  if (!arg) return error_text(arg.error());
  const ClassEntry* entry = nullptr;
  // The search does not stop at a match, so with a duplicate name the last entry would win.
  for (const auto& candidate : classes_) {
    if (candidate.name == class_name) entry = &candidate;
  }
  if (!entry) {
    return error_text(
        support::Error("unknown_class", "unknown class \"" + std::string(class_name) + "\""));
  }
  auto made = entry->make(*arg);
  if (!made) return error_text(made.error());
  // Handles are never reused while the page may still hold an old one: a wrapper that outlived
  // its instance then reaches nothing instead of a stranger.
  do {
    // Zero is skipped and so is a handle still in use, which matters once the counter has wrapped.
    ++last_handle_;
  } while (last_handle_ == 0 || instances_.contains(last_handle_));
  instances_.emplace(last_handle_, std::move(*made));
  support::json::Object object;
  object.emplace("handle", Json(last_handle_));
  return support::json::to_text(Json(std::move(object)));
}

std::string Registry::call(std::uint32_t handle, std::string_view method, std::string_view arg) {
  // The handle is looked up before the argument is read, so a freed instance answers
  // instance_freed even if the argument is unreadable.
  auto found = instances_.find(handle);
  if (found == instances_.end()) {
    return error_text(support::Error("instance_freed", "the instance was already freed"));
  }
  auto value = read_argument(arg);
  if (!value) return error_text(value.error());
  return result_text(found->second->call(method, *value));
}

void Registry::remove(std::uint32_t handle) {
  // An unknown or already removed handle is ignored.
  instances_.erase(handle);
}

std::string Registry::function(std::string_view name, std::string_view arg) {
  auto value = read_argument(arg);
  if (!value) return error_text(value.error());
  for (const auto& entry : functions_) {
    if (entry.name == name) return result_text(entry.call(*value));
  }
  return error_text(
      support::Error("unknown_function", "unknown function \"" + std::string(name) + "\""));
}

}  // namespace libclient
