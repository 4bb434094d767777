// The terminal result of an open operation or approval, packed into one 64-bit word so that a
// reporter can close a record with a single compare-and-set and no lock.
//
// Bit 63 marks the word as set; bits 16-23 hold the completion event's kind, bits 8-15 the
// final state, bits 0-7 zero for no failure code or the failure code plus one. Other bits are
// written as zero and not looked at.
#pragma once

#include <cstdint>
#include <optional>

#include "diagnostics/kinds.hpp"

namespace diagnostics {

struct TerminalOutcome {
  EventKind kind = EventKind::BridgeRequestCompleted;
  State state = State::Completed;
  std::optional<FailureCode> failure_code;

  std::uint64_t encode() const;
  // Nothing unless bit 63 is set and every field holds a known value: such a word is treated as
  // not yet terminal.
  static std::optional<TerminalOutcome> decode(std::uint64_t word);

  friend bool operator==(const TerminalOutcome&, const TerminalOutcome&) = default;
};

}  // namespace diagnostics
