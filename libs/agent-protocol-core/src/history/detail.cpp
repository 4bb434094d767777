/*
 * Produces the text of one history item version and cuts it into chunks that a reader fetches by
 * byte offset. The text is either the single string in the body or the whole version as indented
 * JSON, and both go through the same cutting code. A separate cache keeps finished texts in order
 * of use, newest at the front, so a caller can cut further chunks without building the text again.
 */
#include "agent_protocol_core/history/detail.hpp"

#include <utility>

#include "json_walk.hpp"
#include "support/encoding/utf8.hpp"

namespace agent_protocol_core::history {
namespace json = support::json;
namespace {

// The body's string when it is the whole detail text: a body object with one member, a string.
const std::string* text_member(const json::Value& version) {
  const json::Value* body = version.find("body");
  const json::Object* o = body ? body->if_object() : nullptr;
  if (!o || o->size() != 1) return nullptr;
  // The member's name does not matter: {"body":{"x":"hi"}} gives hi, while a second member makes
  // the caller fall back to indented JSON. The pointer refers into `version` and lives no longer
  // than it.
  return o->begin()->second.if_string();
}

}  // namespace

std::string detail_text(const json::Value& version) {
  if (const std::string* text = text_member(version)) return *text;
  std::string out;
  walk::write_indented(version, out);
  return out;
}

support::Expected<DetailChunk, std::string> detail_chunk_from_text(const DetailRequest& request,
                                                                   std::string_view text) {
  const std::uint64_t length = text.size();
  const std::uint64_t offset = request.offset;
  // An offset equal to the length is accepted and gives an empty chunk with no next offset.
  if (offset > length ||
      (offset > 0 && offset < length && support::encoding::is_utf8_continuation(text[offset]))) {
    return support::unexpected(std::string(kInvalidDetailOffset));
  }
  // Comparing the remainder first keeps `offset` plus the chunk size from overflowing; the
  // subtraction cannot wrap because larger offsets were refused above.
  const std::uint64_t limit =
      length - offset < kDetailChunkBytes ? length : offset + kDetailChunkBytes;
  std::uint64_t end = limit;
  while (end < length && end > offset && support::encoding::is_utf8_continuation(text[end])) --end;
  // Only text that is not UTF-8 has a chunk's worth of continuation bytes; cutting it at the
  // limit still moves the reader on.
  if (end == offset && offset < length) end = limit;

  DetailChunk chunk;
  chunk.session_id = request.session_id;
  chunk.item_id = request.item_id;
  chunk.snapshot_seq = request.snapshot_seq;
  chunk.offset = offset;
  chunk.text.assign(text.substr(offset, end - offset));
  if (end < length) chunk.next_offset = end;
  return chunk;
}

support::Expected<DetailChunk, std::string> detail_chunk(const DetailRequest& request,
                                                         const json::Value& version) {
  if (const std::string* text = text_member(version)) return detail_chunk_from_text(request, *text);
  // The temporary text lives until the call returns, and the chunk copies its part of it.
  return detail_chunk_from_text(request, detail_text(version));
}

DetailTextCache::DetailTextCache(std::size_t byte_limit, std::size_t entry_limit)
    : byte_limit_(byte_limit), entry_limit_(entry_limit) {}

std::shared_ptr<const std::string> DetailTextCache::find(const Key& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // Splicing relinks the entry at the front without copying it, which marks it as the most
      // recently used.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().text;
    }
  }
  return nullptr;
}

std::shared_ptr<const std::string> DetailTextCache::insert(Key key, std::string text) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // The old text's size must come off the total before the erase, since `it` is invalid
      // afterwards.
      bytes_ -= it->text->size();
      entries_.erase(it);
      break;
    }
  }
  auto held = std::make_shared<const std::string>(std::move(text));
  // A text too large to keep is still returned to the caller, but any earlier entry under its key
  // is already gone.
  if (held->size() > byte_limit_ || entry_limit_ == 0) return held;
  bytes_ += held->size();
  entries_.push_front(Entry{std::move(key), held});
  // The new entry survives this, because it fits both limits on its own and eviction starts at the
  // back.
  shrink();
  return held;
}

void DetailTextCache::shrink() {
  while (!entries_.empty() && (bytes_ > byte_limit_ || entries_.size() > entry_limit_)) {
    bytes_ -= entries_.back().text->size();
    entries_.pop_back();
  }
}

}  // namespace agent_protocol_core::history
