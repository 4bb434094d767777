/*
 * Builds the agent's paths and error records as JSON text and writes records out. Start-up records
 * go through write_protocol_line, which caps their size and returns a failure as an Error. Error
 * records take another path: emit_control_error has error_record_json build the text, with the
 * message cleaned first, and hands it to the log's line writer.
 */
#include "main/protocol_records.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/encoding/utf8.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace orbivel_agent {
namespace {

constexpr std::size_t kMessageScalars = 512;

}  // namespace

support::Expected<std::string, Error> PathsMessage::to_json() const {
  std::string json;
  json.reserve(128);
  support::json::TextWriter writer(json);
  writer.begin_object();
  writer.key("version");
  writer.number(static_cast<std::uint64_t>(kProtocolVersion));
  writer.key("event");
  writer.string("paths");
  writer.key("configuration");
  writer.string(configuration);
  writer.key("environment");
  writer.string(environment);
  writer.key("data_dir");
  writer.string(data_dir);
  writer.key("local_reuse");
  writer.boolean(true);
  if (local_fingerprint) {
    writer.key("local_fingerprint");
    writer.string(*local_fingerprint);
  }
  writer.end_object();
  // One check at the end covers all the strings written above, so bad UTF-8 in one of them gives
  // an error and no partial record.
  if (!writer.ok()) return support::unexpected(Error("path contains invalid UTF-8 characters"));
  return json;
}

support::Expected<void, Error> write_protocol_line(std::string_view json) {
  // One byte of the limit is left for the line ending: with a limit of 16384, a record of 16383
  // bytes passes and one of 16384 is refused.
  if (json.size() > kRecordLineLimit - 1) {
    return support::unexpected(Error("Startup record exceeds the 16 KiB limit"));
  }
  if (!support::log::write_stdout_line(json)) {
    // Copied at once, because building the Error could change errno; zero falls back to the fixed
    // text.
    int code = errno;
    return support::unexpected(
        Error(code != 0 ? std::strerror(code) : "Could not write to standard output"));
  }
  return {};
}

std::string clean_error_message(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  // The limit counts scalars and not bytes, so a cut cannot split a character: 512 scalars of four
  // bytes each give 2048 bytes.
  for (std::size_t count = 0; count < kMessageScalars && i < text.size(); ++count) {
    std::uint32_t scalar = support::encoding::next_scalar(text, i).value_or(0xFFFD);
    // Control characters, line breaks among them, become spaces: "a\nb" is sent as "a b".
    if (scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F)) scalar = ' ';
    support::encoding::append_utf8(scalar, out);
  }
  return out;
}

std::string error_record_json(const RunError& failure, std::string_view code) {
  support::json::Value record;
  // A discovery failure brings its own code, which takes the place of the caller's.
  record["code"] = failure.discovery ? std::string_view(failure.error.code) : code;
  if (failure.discovery) {
    support::json::Value diagnostic;
    diagnostic["attempts"] = failure.discovery->attempts;
    diagnostic["reason"] = failure.discovery->reason;
    diagnostic["stage"] = failure.discovery->stage;
    record["diagnostic"] = std::move(diagnostic);
  }
  record["event"] = "error";
  record["message"] = clean_error_message(failure.error.message);
  record["version"] = kProtocolVersion;
  // Objects are written in key order, which is the record's alphabetical order.
  return support::json::to_text(record);
}

void emit_control_error(const RunError& failure, std::string_view code) {
  support::log::write_line(error_record_json(failure, code));
}

}  // namespace orbivel_agent
