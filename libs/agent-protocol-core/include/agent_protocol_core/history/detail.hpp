// The full text of one stored item version, read by clients in chunks.
//
// The detail text of a version is its body's string when the body is an object with exactly
// one member holding a string (whatever the key); otherwise it is the whole version as indented
// JSON (two spaces per level, one member or element per line, ": " after keys, keys in byte
// order, {} and [] when empty, no final line break).
//
// Rendering a large version costs far more than cutting one chunk, so a caller that serves the
// successive chunks of one version renders its text once (detail_text) and cuts each chunk
// from it; DetailTextCache keeps recent texts for that purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "agent_protocol_core/history/records.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace agent_protocol_core::history {

inline constexpr std::size_t kDetailChunkBytes = 32768;
inline constexpr std::string_view kInvalidDetailOffset = "invalid detail offset";

std::string detail_text(const support::json::Value& version);

// The chunk of the request's offset: at most kDetailChunkBytes, ending before a UTF-8
// continuation byte, with the offset of the next chunk unless it is the last one. An offset
// beyond the text or inside a character fails with kInvalidDetailOffset.
support::Expected<DetailChunk, std::string> detail_chunk_from_text(const DetailRequest& request,
                                                                   std::string_view text);
// The same, from the version itself: cuts the body's string in place when it is the text, and
// renders the indented JSON otherwise.
support::Expected<DetailChunk, std::string> detail_chunk(const DetailRequest& request,
                                                         const support::json::Value& version);

// The detail texts of the versions read most recently, for a store that serves detail chunks.
// A plain value: its owner serialises access.
class DetailTextCache {
 public:
  struct Key {
    std::string session_id;
    std::string item_id;
    std::uint64_t version_seq = 0;  // the seq of the stored version rendered
    bool operator==(const Key&) const = default;
  };

  // Texts are dropped, least recently used first, to stay within both limits; a text larger
  // than `byte_limit` is never kept.
  explicit DetailTextCache(std::size_t byte_limit = 16 * 1048576, std::size_t entry_limit = 8);

  // The text held for `key`, or nullptr.
  std::shared_ptr<const std::string> find(const Key& key);
  // Keeps `text` for `key` (replacing what was held) and returns it.
  std::shared_ptr<const std::string> insert(Key key, std::string text);

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const std::string> text;
  };
  void shrink();

  std::size_t byte_limit_;
  std::size_t entry_limit_;
  std::size_t bytes_ = 0;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace agent_protocol_core::history
