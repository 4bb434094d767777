/*
 * Converts the agent's Record to and from JSON and reads it back from disk. Its own members and
 * those of the pairing information share one flat object, so reading makes two passes over the
 * same value and both writers emit the two groups one after the other. In lease.cpp, publish uses
 * encode and the discovery passes use read_record.
 */
#include "instance/record.hpp"

#include <cerrno>

#include "support/files/bounded_read.hpp"

namespace orbivel_agent::instance {
namespace {

namespace json = support::json;

// The record's own members; the pairing information's follow in the same object.
const json::RecordSpec<Record>& own_fields() {
  // The pairing's keys are unknown to this table, so it must not refuse unknown fields as the
  // Identity record does. A new name here must also not clash with a pairing key.
  static const json::RecordSpec<Record> spec{
      "Record",
      {json::required<&Record::version>("version"), json::required<&Record::event>("event"),
       json::required<&Record::configuration>("configuration"),
       json::required<&Record::environment>("environment"),
       json::required<&Record::data_dir>("data_dir"),
       json::required<&Record::database_path>("database_path"),
       json::optional<&Record::local_addr>("local_addr", json::WhenAbsent::write_null),
       json::optional<&Record::listen_addr>("listen_addr", json::WhenAbsent::write_null),
       json::list<&Record::lan_addresses>("lan_addresses"),
       json::defaulted<&Record::persistent_identity>("persistent_identity"),
       json::optional<&Record::owner_token>("owner_token")}};
  return spec;
}

}  // namespace

support::Expected<void, json::Error> json_read(const json::Value& value, Record& record,
                                               json::Reader& reader) {
  auto own = own_fields().table().read(value, &record, reader);
  SUPPORT_RETURN_IF_ERROR(own);
  // Reached only when the record's own fields were read. On failure the record may be partly
  // filled, so callers must discard it.
  return json::read_into(value, record.pairing, reader);
}

json::Value json_value(const Record& record) {
  json::Object object;
  own_fields().table().to_object(&record, object);
  json::fields_to_object(record.pairing, object);
  return json::Value(std::move(object));
}

void json_write(const Record& record, json::TextWriter& writer) {
  writer.begin_object();
  // Both groups are written between a single begin and end; a new own field needs adding only to
  // the table.
  own_fields().table().write_members(&record, writer);
  json::write_fields(record.pairing, writer);
  writer.end_object();
}

support::Expected<std::string, Error> encode(const Record& record) {
  std::string text;
  json::TextWriter writer(text);
  json_write(record, writer);
  // Writing does not report failure as it goes, so this check has to come before the text is used.
  if (!writer.ok()) return support::unexpected(Error("record contains invalid UTF-8 characters"));
  return text;
}

// An absent file is an empty optional, not an error: the lease's passes take it to mean that the
// holder is still starting, and wait. Unreadable, oversized or malformed records are errors and
// end the search.
support::Expected<std::optional<Record>, Error> read_record(const std::filesystem::path& path) {
  using Kind = support::files::Error::Kind;
  auto text = support::files::read_bounded(path, kRecordBound, support::files::ModeRepair::leave);
  if (!text) {
    const auto& error = text.error();
    if (error.kind == Kind::system && error.code == ENOENT) return std::optional<Record>();
    if (error.kind == Kind::too_large) {
      return support::unexpected(Error("Local Agent record is too large"));
    }
    return support::unexpected(Error(error.message));
  }
  auto record = json::read_text<Record>(*text);
  if (!record) {
    return support::unexpected(
        Error::wrap("Invalid local Agent record", Error(record.error().message())));
  }
  return std::optional<Record>(std::move(*record));
}

}  // namespace orbivel_agent::instance
