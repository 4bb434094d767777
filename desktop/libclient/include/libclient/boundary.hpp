// What a class or function of the client module offers the page, and the table that the C
// boundary (libclient/abi.h) serves. Every class is a plain C++ object with JSON methods; the
// boundary parses, checks and writes the text, so the classes never see the page's encoding.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace libclient {

using Json = support::json::Value;
// A method's outcome: its JSON result, or the error the page's wrapper throws (its code and the
// sentence).
using Outcome = support::Result<Json>;

// `error` with `prefix` before its sentence and its code kept: the caller says which part of a
// value it was reading.
inline support::Error prefixed(std::string_view prefix, support::Error error) {
  error.message.insert(0, prefix);
  return error;
}

class Instance {
 public:
  virtual ~Instance() = default;
  // `arg` is null when the page passed no argument. An unknown method is answered by the
  // class itself, usually through unknown_method().
  virtual Outcome call(std::string_view method, const Json& arg) = 0;
};

// The usual shape of a workflow: dispatch, snapshot and is_effect_current, then whatever the
// class adds in `call_other`.
class Workflow : public Instance {
 public:
  Outcome call(std::string_view method, const Json& arg) final;

 protected:
  virtual Outcome dispatch(const Json& event) = 0;
  virtual Json snapshot() const = 0;
  virtual bool is_effect_current(const Json& effect) const = 0;
  virtual Outcome call_other(std::string_view method, const Json& arg);
};

Outcome unknown_method(std::string_view method);

// A workflow held by value that answers dispatch, snapshot and is_effect_current and can fail
// for good: once `fatal()` names an error, every call answers with it.
template <class W>
class FatalWorkflowInstance final : public Instance {
 public:
  Outcome call(std::string_view method, const Json& arg) override {
    if (workflow_.fatal()) return support::fail("exhausted", *workflow_.fatal());
    Outcome outcome = unknown_method(method);
    if (method == "dispatch") outcome = workflow_.dispatch(arg);
    if (method == "snapshot") outcome = workflow_.snapshot();
    if (method == "is_effect_current") outcome = Json(workflow_.is_effect_current(arg));
    if (workflow_.fatal()) return support::fail("exhausted", *workflow_.fatal());
    return outcome;
  }

 private:
  W workflow_;
};

using Factory = support::Result<std::unique_ptr<Instance>> (*)(const Json& args);
using Function = Outcome (*)(const Json& arg);

struct ClassEntry {
  std::string_view name;
  Factory make;
};

struct FunctionEntry {
  std::string_view name;
  Function call;
};

// The module's own tables (classes.cpp): one line per class and per function.
std::span<const ClassEntry> module_classes();
std::span<const FunctionEntry> module_functions();

// Refuses a value holding an integer the page cannot hold exactly; the message names where.
support::Result<void> check_exact_numbers(const Json& value);

// The instances the page holds, by handle. Text in and out, as the C boundary passes it.
class Registry {
 public:
  Registry(std::span<const ClassEntry> classes, std::span<const FunctionEntry> functions);

  std::string create(std::string_view class_name, std::string_view args);
  std::string call(std::uint32_t handle, std::string_view method, std::string_view arg);
  void remove(std::uint32_t handle);
  std::string function(std::string_view name, std::string_view arg);

  std::size_t size() const { return instances_.size(); }

 private:
  std::span<const ClassEntry> classes_;
  std::span<const FunctionEntry> functions_;
  std::map<std::uint32_t, std::unique_ptr<Instance>> instances_;
  std::uint32_t last_handle_ = 0;
};

// {"code": code, "error": message} as text: the boundary's one failure shape.
std::string error_text(const support::Error& error);

}  // namespace libclient
