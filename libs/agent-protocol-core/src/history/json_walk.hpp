// Walks over JSON values that keep their own stack on the heap: items come from adapters and
// may nest deeper than the call stack could follow.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace agent_protocol_core::history::walk {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Writes `v` through `w` exactly as TextWriter::value does.
void write_value(const support::json::Value& v, support::json::TextWriter& w);
// The same, where `out` is the writer's buffer: once it holds more than `stop_above` bytes the
// walk stops and answers false (the text is then cut short).
bool write_value_within(const support::json::Value& v, support::json::TextWriter& w,
                        const std::string& out, std::size_t stop_above);

struct Size {
  std::size_t bytes = 0;  // valid when `within`
  bool within = false;    // the compact text is at most the limit
  bool valid = true;      // every string was valid UTF-8
};
// The length of the compact text of `v`, measured up to `limit` bytes. `scratch` is reused.
Size compact_size(const support::json::Value& v, std::size_t limit, std::string& scratch);

// Appends `v` as indented JSON: two spaces per level, one member or element per line, ": "
// after each key, {} and [] when empty, no final line break.
void write_indented(const support::json::Value& v, std::string& out);

// Destroys `v` one level at a time, so that a deep value does not recurse in its destructor.
void release(support::json::Value&& v);

}  // namespace agent_protocol_core::history::walk
