// The table-driven protobuf codec: measures, encodes and merges any message described by a
// MessageDesc (descriptor.hpp). Pure functions: no state, no locks, no logging, no exceptions.
//
// Decoding follows proto3 with the package's own strictness: keys above 32 bits, wire types 6
// and 7, field number 0, a declared field with another wire type, overlong varints, lengths
// beyond the input, unmatched end-group keys, strings that are not UTF-8 and nesting beyond the
// budget all fail. Undeclared fields are skipped and not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol_contracts/wire/descriptor.hpp"
#include "support/expected.hpp"

namespace agent_protocol_contracts::wire {

// The nesting budget of a whole frame: messages may nest this many levels below the envelope.
inline constexpr int kDefaultDepthBudget = 100;

// One step of a failure's context path: the field (of this package) whose value failed.
struct PathEntry {
  std::string_view message;
  std::string_view field;
  bool operator==(const PathEntry&) const = default;
};

struct DecodeError {
  std::string description;
  std::vector<PathEntry> path;  // innermost first

  // "<description> at Hello.token, Envelope.body"; the description alone when the path is empty.
  std::string text() const;
};

struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;

  // "buffer too small: 12 bytes required, 4 remaining"
  std::string text() const;
};

// Exact number of bytes encode() appends; arithmetic only, nothing is encoded.
std::size_t encoded_length(const MessageDesc& desc, const void* message);

// Writes the message's `length` = encoded_length(desc, message) bytes at `out`, which must
// have room for them; returns out + length. For callers that size their own buffer once.
std::uint8_t* write(const MessageDesc& desc, const void* message, std::uint8_t* out,
                    std::size_t length);

// Appends the message's fields in ascending number order to `out`, which grows once.
void encode(const MessageDesc& desc, const void* message, std::vector<std::uint8_t>& out);

// Encodes into a fixed buffer; fails, writing nothing, when the encoding does not fit.
support::Expected<std::size_t, EncodeError> encode_to(const MessageDesc& desc, const void* message,
                                                      std::span<std::uint8_t> out);

// Reads every field of `input` into `message`, which keeps what the input does not overwrite
// (decoding is merging into a default value). `depth_budget` is the budget the message's own
// fields are read with: a nested message met with a budget of 0 fails. On failure `message` is
// left partly filled and must be discarded.
support::Expected<void, DecodeError> merge(const MessageDesc& desc, void* message,
                                           std::span<const std::uint8_t> input,
                                           int depth_budget = kDefaultDepthBudget);

}  // namespace agent_protocol_contracts::wire
