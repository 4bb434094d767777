// The agent's error value: the text a user sees, and the causes beneath it.
//
// The error record a parent process receives carries only the outermost text; the causes are
// kept for diagnostics lines. Errors are values: nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orbivel_agent {

// What the single-instance lease learnt while it waited for a running agent in vain; an error
// carrying it is reported as "local_agent_unavailable".
struct DiscoveryDetail {
  std::uint64_t attempts = 0;
  std::string reason;
  std::string stage;
};

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first
  std::optional<DiscoveryDetail> discovery;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // `message` on top of `cause`; the cause's own causes and discovery detail are kept.
  static Error wrap(std::string message, Error cause) {
    Error outer(std::move(message));
    outer.causes.push_back(std::move(cause.message));
    for (auto& inner : cause.causes) outer.causes.push_back(std::move(inner));
    outer.discovery = std::move(cause.discovery);
    return outer;
  }

  // "message: cause: deeper cause", for diagnostics lines and tests.
  std::string chain() const {
    std::string text = message;
    for (const auto& cause : causes) text += ": " + cause;
    return text;
  }
};

}  // namespace orbivel_agent
