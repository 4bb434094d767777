// The project's one error value: a code for programs, a sentence for people, and the causes
// beneath it.
//
// `code` is what callers branch on and what crosses a boundary as a status (an HTTP status, a
// reply status, the desktop's command failure); it is stable, lower-case, dotted or snake_case as
// the protocol names it ("session.unknown", "startup_or_shutdown_failed"). `message` is the text a
// person reads, exactly as the system words it. `causes` are the messages of the failures beneath
// it, outermost first; they feed diagnostics and never replace `message` on screen or on the wire.
//
// Portable: the agent, the desktop, libclient and the wasm builds share it. Nothing here throws.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/expected.hpp"

namespace support {

struct Error {
  std::string code;
  std::string message;
  std::vector<std::string> causes;  // outermost first

  Error() = default;
  // A failure with no code of its own: whoever reports it names the code at the edge.
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string error_code, std::string text)
      : code(std::move(error_code)), message(std::move(text)) {}

  // `text` on top of `cause`, keeping the cause's code unless `error_code` names another. The
  // cause's message and its own causes become this error's causes.
  static Error wrap(std::string text, Error cause, std::string error_code = {}) {
    Error outer(error_code.empty() ? std::move(cause.code) : std::move(error_code),
                std::move(text));
    outer.causes.reserve(cause.causes.size() + 1);
    outer.causes.push_back(std::move(cause.message));
    for (auto& inner : cause.causes) outer.causes.push_back(std::move(inner));
    return outer;
  }

  // Adds the text of a failure beneath this one (a foreign library's own words, say).
  Error&& because(std::string cause) && {
    causes.push_back(std::move(cause));
    return std::move(*this);
  }

  // "message: cause: deeper cause", for diagnostics lines and tests.
  std::string chain() const {
    std::string text = message;
    for (const auto& cause : causes) text += ": " + cause;
    return text;
  }

  bool operator==(const Error&) const = default;
};

// The common result: a value or an `Error`.
template <typename T>
using Result = Expected<T, Error>;

// Shorthand for the failing branch: `return support::fail("session.unknown", "…");`.
inline Unexpected<Error> fail(std::string code, std::string message) {
  return Unexpected<Error>(Error(std::move(code), std::move(message)));
}

inline Unexpected<Error> fail(Error error) {
  return Unexpected<Error>(std::move(error));
}

}  // namespace support
