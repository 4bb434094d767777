/*
 * Turns the history records into JSON and back. Each record type has one table of its keys, used
 * for reading, for building a json::Value and for writing text, except that the text of a
 * HistoryItem is written by hand. Reading goes from text through read_record_text to the json_read
 * of the type, and there through read_exact into the table; json_value and json_write go through
 * to_object and write_object.
 */
#include "agent_protocol_core/history/records.hpp"

#include <utility>

#include "json_walk.hpp"

namespace agent_protocol_core::history {
namespace json = support::json;
namespace {

// The tables are not published through json_record: every record reads through json_read
// below, which first holds an array form to exactly one value per key.
const json::RecordSpec<HistoryCursor>& cursor_spec() {
  // Built on the first call and kept until the program ends; if several threads arrive at once,
  // one runs the initialiser and the others wait. The returned reference therefore stays valid for
  // callers.
  static const json::RecordSpec<HistoryCursor> spec{
      "HistoryCursor",
      {json::required<&HistoryCursor::session_id>("session_id"),
       json::required<&HistoryCursor::snapshot_seq>("snapshot_seq"),
       json::required<&HistoryCursor::before_seq>("before_seq")}};
  return spec;
}

// An unset before is written as null rather than left out, so the written record has both keys.
const json::RecordSpec<HistoryRequest>& request_spec() {
  static const json::RecordSpec<HistoryRequest> spec{
      "HistoryRequest",
      {json::required<&HistoryRequest::session_id>("session_id"),
       json::optional<&HistoryRequest::before>("before", json::WhenAbsent::write_null)}};
  return spec;
}

// json_write for HistoryItem and row_size in page.cpp spell these four keys out themselves. A key
// added here must be added in both, or the written text lacks it and the page budget is measured
// without it.
const json::RecordSpec<HistoryItem>& item_spec() {
  static const json::RecordSpec<HistoryItem> spec{
      "HistoryItem",
      {json::required<&HistoryItem::first_seq>("first_seq"),
       json::required<&HistoryItem::last_seq>("last_seq"),
       json::required<&HistoryItem::item>("item"),
       json::required<&HistoryItem::detail_available>("detail_available")}};
  return spec;
}

// page_size in page.cpp writes the same five keys to measure a page before its rows are added. A
// longer or additional key here, without the same change there, makes real pages larger than their
// measured size. In pages built by page_from_rows, before is null when the rows ran out before a
// limit was hit.
const json::RecordSpec<HistoryPage>& page_spec() {
  static const json::RecordSpec<HistoryPage> spec{
      "HistoryPage",
      {json::required<&HistoryPage::session_id>("session_id"),
       json::required<&HistoryPage::snapshot_seq>("snapshot_seq"),
       json::required<&HistoryPage::items>("items"),
       json::required<&HistoryPage::control_items>("control_items"),
       json::optional<&HistoryPage::before>("before", json::WhenAbsent::write_null)}};
  return spec;
}

const json::RecordSpec<DetailRequest>& detail_request_spec() {
  static const json::RecordSpec<DetailRequest> spec{
      "DetailRequest",
      {json::required<&DetailRequest::session_id>("session_id"),
       json::required<&DetailRequest::item_id>("item_id"),
       json::required<&DetailRequest::snapshot_seq>("snapshot_seq"),
       json::required<&DetailRequest::offset>("offset")}};
  return spec;
}

// Although next_offset is optional, the array form needs a value in its place: json_read refuses
// five values for these six keys.
const json::RecordSpec<DetailChunk>& chunk_spec() {
  static const json::RecordSpec<DetailChunk> spec{
      "DetailChunk",
      {json::required<&DetailChunk::session_id>("session_id"),
       json::required<&DetailChunk::item_id>("item_id"),
       json::required<&DetailChunk::snapshot_seq>("snapshot_seq"),
       json::required<&DetailChunk::offset>("offset"), json::required<&DetailChunk::text>("text"),
       json::optional<&DetailChunk::next_offset>("next_offset", json::WhenAbsent::write_null)}};
  return spec;
}

// An array with fewer values than keys fails here, the optional ones included; one with more is
// the table's own refusal.
template <typename T>
support::Expected<void, ReadError> read_exact(const json::Value& v, T& out, json::Reader& r,
                                              const json::RecordSpec<T>& spec, std::size_t keys,
                                              std::string_view with_keys) {
  // A HistoryRequest given as ["s1"] has one value for two keys and is refused here, though an
  // object may leave before out. Values that are not arrays skip this check and are judged by the
  // table alone.
  if (const json::Array* a = v.if_array(); a && a->size() < keys) {
    return support::unexpected(r.invalid_length(a->size(), with_keys));
  }
  return spec.table().read(v, &out, r);
}

template <typename T>
json::Value to_object(const T& record, const json::RecordSpec<T>& spec) {
  json::Object o;
  spec.table().to_object(&record, o);
  return json::Value(std::move(o));
}

// The table writes only the members; the braces come from here, so the json_write overloads that
// call this must not open an object themselves.
template <typename T>
void write_object(const T& record, const json::RecordSpec<T>& spec, json::TextWriter& w) {
  w.begin_object();
  spec.table().write_members(&record, w);
  w.end_object();
}

template <typename T>
support::Expected<T, ReadError> read_record_text(std::string_view text) {
  json::ParseOptions options;
  // The limit covers the whole text. In a page, an item already sits inside the page object, the
  // items array and the row object, so it has fewer levels to itself than one read alone by
  // read_history_item.
  options.max_depth = 128;
  return json::read_text<T>(text, options);
}

}  // namespace

// The count and the wording passed here repeat the size of the table in cursor_spec and must
// change with it. Too low a count lets a short array through to the table, and too high a one
// refuses a complete array. The same holds for the overloads below.
support::Expected<void, ReadError> json_read(const json::Value& v, HistoryCursor& out,
                                             json::Reader& r) {
  return read_exact(v, out, r, cursor_spec(), 3, "struct HistoryCursor with 3 elements");
}
support::Expected<void, ReadError> json_read(const json::Value& v, HistoryRequest& out,
                                             json::Reader& r) {
  return read_exact(v, out, r, request_spec(), 2, "struct HistoryRequest with 2 elements");
}
support::Expected<void, ReadError> json_read(const json::Value& v, HistoryItem& out,
                                             json::Reader& r) {
  return read_exact(v, out, r, item_spec(), 4, "struct HistoryItem with 4 elements");
}
support::Expected<void, ReadError> json_read(const json::Value& v, HistoryPage& out,
                                             json::Reader& r) {
  return read_exact(v, out, r, page_spec(), 5, "struct HistoryPage with 5 elements");
}
support::Expected<void, ReadError> json_read(const json::Value& v, DetailRequest& out,
                                             json::Reader& r) {
  return read_exact(v, out, r, detail_request_spec(), 4, "struct DetailRequest with 4 elements");
}
support::Expected<void, ReadError> json_read(const json::Value& v, DetailChunk& out,
                                             json::Reader& r) {
  return read_exact(v, out, r, chunk_spec(), 6, "struct DetailChunk with 6 elements");
}

json::Value json_value(const HistoryCursor& x) {
  return to_object(x, cursor_spec());
}
json::Value json_value(const HistoryRequest& x) {
  return to_object(x, request_spec());
}
json::Value json_value(const HistoryItem& x) {
  return to_object(x, item_spec());
}
json::Value json_value(const HistoryPage& x) {
  return to_object(x, page_spec());
}
json::Value json_value(const DetailRequest& x) {
  return to_object(x, detail_request_spec());
}
json::Value json_value(const DetailChunk& x) {
  return to_object(x, chunk_spec());
}

void json_write(const HistoryCursor& x, json::TextWriter& w) {
  write_object(x, cursor_spec(), w);
}
void json_write(const HistoryRequest& x, json::TextWriter& w) {
  write_object(x, request_spec(), w);
}
void json_write(const HistoryPage& x, json::TextWriter& w) {
  write_object(x, page_spec(), w);
}
void json_write(const DetailRequest& x, json::TextWriter& w) {
  write_object(x, detail_request_spec(), w);
}
void json_write(const DetailChunk& x, json::TextWriter& w) {
  write_object(x, chunk_spec(), w);
}

// Written by hand rather than through the table, whose member writer recurses into the item.
void json_write(const HistoryItem& x, json::TextWriter& w) {
  // The key names must equal those in item_spec, because reading goes through that table: all four
  // are required there, so one spelt differently here would make written items unreadable.
  w.begin_object();
  w.key("first_seq");
  w.number(x.first_seq);
  w.key("last_seq");
  w.number(x.last_seq);
  w.key("item");
  walk::write_value(x.item, w);
  w.key("detail_available");
  w.boolean(x.detail_available);
  w.end_object();
}

// For this reader and those below, text that does not parse and JSON that does not fit the record
// both come back as a ReadError, with no partly filled record.
support::Expected<HistoryRequest, ReadError> read_history_request(std::string_view text) {
  return read_record_text<HistoryRequest>(text);
}
support::Expected<HistoryCursor, ReadError> read_history_cursor(std::string_view text) {
  return read_record_text<HistoryCursor>(text);
}
support::Expected<HistoryItem, ReadError> read_history_item(std::string_view text) {
  return read_record_text<HistoryItem>(text);
}
support::Expected<HistoryPage, ReadError> read_history_page(std::string_view text) {
  return read_record_text<HistoryPage>(text);
}
support::Expected<DetailRequest, ReadError> read_detail_request(std::string_view text) {
  return read_record_text<DetailRequest>(text);
}
support::Expected<DetailChunk, ReadError> read_detail_chunk(std::string_view text) {
  return read_record_text<DetailChunk>(text);
}

// SessionState::catch_up sends this text inside a HistorySnapshot; read_history_page takes it back
// into a record.
std::string write_history_page(const HistoryPage& page) {
  return json::write_text(page);
}
std::string write_detail_chunk(const DetailChunk& chunk) {
  return json::write_text(chunk);
}

}  // namespace agent_protocol_core::history
