/*
 * Packs a terminal result into one 64-bit word, so an atomic cell can hold it, and unpacks it with
 * range checks.
 */
#include "diagnostics/outcome.hpp"

namespace diagnostics {

std::uint64_t TerminalOutcome::encode() const {
  // Storing the code plus one leaves 0 for no failure: kind 2, state 1, code 3 encode as
  // 0x8000000000020104. Bit 63 keeps a set word nonzero.
  const std::uint64_t failure = failure_code ? static_cast<std::uint64_t>(*failure_code) + 1 : 0;
  return (std::uint64_t{1} << 63) | (static_cast<std::uint64_t>(kind) << 16) |
         (static_cast<std::uint64_t>(state) << 8) | failure;
}

std::optional<TerminalOutcome> TerminalOutcome::decode(std::uint64_t word) {
  if ((word >> 63) == 0) return std::nullopt;
  const auto kind = static_cast<std::uint8_t>(word >> 16);
  const auto state = static_cast<std::uint8_t>(word >> 8);
  const auto failure = static_cast<std::uint8_t>(word);
  if (kind > kLastEventKind || state > kLastState || failure > kLastFailureCode + 1) {
    return std::nullopt;
  }
  TerminalOutcome outcome;
  outcome.kind = static_cast<EventKind>(kind);
  outcome.state = static_cast<State>(state);
  if (failure != 0) outcome.failure_code = static_cast<FailureCode>(failure - 1);
  return outcome;
}

}  // namespace diagnostics
