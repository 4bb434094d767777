// Temporary: lets users compile against the headers while the implementation lands.
#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace support::json {

// Fails for every input, empty or not: the text and options are ignored and the caller always
// receives a syntax error.
Expected<Value, Error> parse(std::string_view, const ParseOptions&) {
  return unexpected(Error{ErrorKind::syntax, "not implemented"});
}
// The writer methods have empty bodies, so they can be called in any order and an unbalanced begin
// or end goes unnoticed.
void TextWriter::null() {}
void TextWriter::boolean(bool) {}
// The three number overloads differ only in argument type; a plain int matches none of them
// exactly.
void TextWriter::number(std::uint64_t) {}
void TextWriter::number(std::int64_t) {}
void TextWriter::number(double) {}
void TextWriter::string(std::string_view) {}
void TextWriter::value(const Value&) {}
void TextWriter::begin_object() {}
void TextWriter::key(std::string_view) {}
void TextWriter::end_object() {}
void TextWriter::begin_array() {}
void TextWriter::end_array() {}
// True comes back with the string untouched, so whatever the caller had in it stays there.
bool write(const Value&, std::string&) {
  return true;
}
// The result is an empty string for every value, null included.
std::string to_text(const Value&) {
  return {};
}
bool write_string(std::string_view, std::string&) {
  return true;
}
void write_double(double, std::string&) {}
std::string describe(const Value&) {
  return {};
}
// These Reader functions ignore their arguments and return a value-initialised Error, so its kind
// and detail are the type's own defaults.
Error Reader::invalid_type(const Value&, std::string_view) {
  return {};
}
Error Reader::invalid_value(std::string_view, std::string_view) {
  return {};
}
Error Reader::invalid_length(std::size_t, std::string_view) {
  return {};
}
Error Reader::missing_field(std::string_view) {
  return {};
}
Error Reader::duplicate_field(std::string_view) {
  return {};
}
Error Reader::unknown_field(std::string_view, std::span<const std::string_view>) {
  return {};
}
Error Reader::unknown_variant(std::string_view, std::span<const std::string_view>) {
  return {};
}
Error Reader::expected_value() {
  return {};
}
Error Reader::custom(ErrorKind, std::string, Anchor) {
  return {};
}
Error Reader::fail(ErrorKind, std::string, Anchor) {
  return {};
}
// The target reference is not assigned, so a caller that reads it afterwards sees the value it
// held before the call.
Expected<void, Error> Codec<bool>::read(const Value&, bool&, Reader&) {
  return {};
}
Expected<void, Error> Codec<double>::read(const Value&, double&, Reader&) {
  return {};
}
Expected<void, Error> Codec<std::string>::read(const Value&, std::string&, Reader&) {
  return {};
}
// Answers 0 even when the span of tags is empty, so check the span's size before using the result
// as an index.
Expected<std::size_t, Error> read_tag(const Value&, std::string_view,
                                      std::span<const std::string_view>, std::string_view,
                                      Reader&) {
  return 0;
}
namespace detail {
// The entries are taken by value and moved, so passing a temporary vector copies none of them. The
// first argument is not kept.
RecordTable::RecordTable(std::string_view, std::vector<FieldEntry> fields, UnknownFields u)
    : fields_(std::move(fields)), unknown_(u) {}
Expected<void, Error> RecordTable::read(const Value&, void*, Reader&) const {
  // Both paths return the same result, and the record behind the void pointer is not touched.
  if (unknown_ == UnknownFields::refuse) return {};
  return {};
}
Expected<void, Error> RecordTable::read_members(const Object&, void*, Reader&,
                                                std::string_view) const {
  return {};
}
Expected<void, Error> RecordTable::read_elements(const Array&, std::size_t, void*, Reader&) const {
  return {};
}
// The record pointer is not dereferenced, and the object keeps the members it had.
void RecordTable::to_object(const void*, Object&) const {}
void RecordTable::write_members(const void*, TextWriter&) const {}
Expected<std::size_t, Error> read_enum(const Value&, std::span<const std::string_view>, Reader&) {
  return 0;
}
// The limit is compared with nothing, and the integer reference keeps its old value.
Expected<void, Error> read_unsigned(const Value&, std::uint64_t, const char*, std::uint64_t&,
                                    Reader&) {
  return {};
}
Expected<void, Error> read_signed(const Value&, std::int64_t, std::int64_t, const char*,
                                  std::int64_t&, Reader&) {
  return {};
}
// The error is passed by reference and comes back unchanged.
void place_error(std::string_view, const Reader&, Error&) {}
}  // namespace detail
}  // namespace support::json
