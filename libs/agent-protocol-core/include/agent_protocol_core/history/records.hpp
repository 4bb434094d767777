// The JSON records of history paging: the request for a page, the cursor naming the next older
// page, the page with its items, and the request and answer of one chunk of an item's detail.
//
// Writers give compact JSON with the keys in the order declared below, every key written and
// an absent optional value as null (`support::json::write_text(record)` or the write_* calls).
// Readers skip keys they do not know, refuse a known key given twice ("duplicate field `k`")
// and a missing required one ("missing field `k`"), say "invalid type: ..., expected struct
// HistoryPage" (and so on) for a value of the wrong kind, and accept an array of exactly one
// value per key, in key order, in place of the object. Text readers allow 128 nesting levels
// and nothing but white space after the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.hpp"
#include "support/json/error.hpp"
#include "support/json/record.hpp"
#include "support/json/value.hpp"

namespace agent_protocol_core::history {

// Names the next older page of one snapshot: items first recorded below `before_seq`, each in
// its version current at `snapshot_seq`.
struct HistoryCursor {
  std::string session_id;
  std::uint64_t snapshot_seq = 0;
  std::uint64_t before_seq = 0;
  bool operator==(const HistoryCursor&) const = default;
};

// Payload of the "session.history" query; no `before` asks for the newest page.
struct HistoryRequest {
  std::string session_id;
  std::optional<HistoryCursor> before;
  bool operator==(const HistoryRequest&) const = default;
};

// One item on a page: the item record of the version at `last_seq`, as previewed.
struct HistoryItem {
  std::uint64_t first_seq = 0;  // the event that first recorded the item; pages sort by it
  std::uint64_t last_seq = 0;   // the event of the version shown
  support::json::Value item;
  bool detail_available = false;  // the preview cut something: fetch the detail for all of it
  bool operator==(const HistoryItem&) const = default;
};

struct HistoryPage {
  std::string session_id;
  std::uint64_t snapshot_seq = 0;
  std::vector<HistoryItem> items;          // oldest first
  std::vector<HistoryItem> control_items;  // running turns, pending approvals and questions
  std::optional<HistoryCursor> before;     // none when no older item remains
  bool operator==(const HistoryPage&) const = default;
};

// Payload of the "session.history.detail" query.
struct DetailRequest {
  std::string session_id;
  std::string item_id;
  std::uint64_t snapshot_seq = 0;  // of the page the item came from
  std::uint64_t offset = 0;        // byte offset into the detail text
  bool operator==(const DetailRequest&) const = default;
};

struct DetailChunk {
  std::string session_id;
  std::string item_id;
  std::uint64_t snapshot_seq = 0;
  std::uint64_t offset = 0;
  std::string text;
  std::optional<std::uint64_t> next_offset;  // none after the last chunk
  bool operator==(const DetailChunk&) const = default;
};

using ReadError = support::json::Error;

support::Expected<HistoryRequest, ReadError> read_history_request(std::string_view text);
support::Expected<HistoryCursor, ReadError> read_history_cursor(std::string_view text);
support::Expected<HistoryItem, ReadError> read_history_item(std::string_view text);
support::Expected<HistoryPage, ReadError> read_history_page(std::string_view text);
support::Expected<DetailRequest, ReadError> read_detail_request(std::string_view text);
support::Expected<DetailChunk, ReadError> read_detail_chunk(std::string_view text);

std::string write_history_page(const HistoryPage& page);
std::string write_detail_chunk(const DetailChunk& chunk);

// Codec hooks for support::json (read, read_text, to_value, write_text). The item values are
// written without recursion, so any nesting an item holds can be written.
support::Expected<void, ReadError> json_read(const support::json::Value&, HistoryCursor&,
                                             support::json::Reader&);
support::Expected<void, ReadError> json_read(const support::json::Value&, HistoryRequest&,
                                             support::json::Reader&);
support::Expected<void, ReadError> json_read(const support::json::Value&, HistoryItem&,
                                             support::json::Reader&);
support::Expected<void, ReadError> json_read(const support::json::Value&, HistoryPage&,
                                             support::json::Reader&);
support::Expected<void, ReadError> json_read(const support::json::Value&, DetailRequest&,
                                             support::json::Reader&);
support::Expected<void, ReadError> json_read(const support::json::Value&, DetailChunk&,
                                             support::json::Reader&);
support::json::Value json_value(const HistoryCursor&);
support::json::Value json_value(const HistoryRequest&);
support::json::Value json_value(const HistoryItem&);
support::json::Value json_value(const HistoryPage&);
support::json::Value json_value(const DetailRequest&);
support::json::Value json_value(const DetailChunk&);
void json_write(const HistoryCursor&, support::json::TextWriter&);
void json_write(const HistoryRequest&, support::json::TextWriter&);
void json_write(const HistoryItem&, support::json::TextWriter&);
void json_write(const HistoryPage&, support::json::TextWriter&);
void json_write(const DetailRequest&, support::json::TextWriter&);
void json_write(const DetailChunk&, support::json::TextWriter&);

}  // namespace agent_protocol_core::history
