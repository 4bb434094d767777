// The agent's small private JSON records: listener settings, identity, device access and
// account link.
//
// Each file is one compact JSON value, mode 0600, replaced only as a whole (support/files).
// A record type is a support::json record (its field table gives the keys and their order).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "data_directory/error.hpp"
#include "support/expected.hpp"
#include "support/files/atomic_write.hpp"
#include "support/json/error.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::data_directory {

inline constexpr std::size_t kDefaultRecordBound = 16384;

using support::files::Replace;

// The file's bytes, after the regular-file check and the mode repair, at most `bound` of them.
support::Expected<std::string, Error> read_private_text(const std::filesystem::path& path,
                                                        std::size_t bound);

// Writes `json` as the whole file. A text longer than `reader_bound` is refused before anything
// is created, so the agent never writes a record that its own next read would refuse.
support::Expected<void, Error> write_private_text(const std::filesystem::path& path,
                                                  const std::string& json, Replace replace,
                                                  std::size_t reader_bound);

// "Could not read saved Agent settings", wrapping the JSON reader's message.
Error unreadable_settings(const support::json::Error& error);

template <typename Record>
support::Expected<Record, Error> read_private_json_bounded(const std::filesystem::path& path,
                                                           std::size_t bound) {
  auto text = read_private_text(path, bound);
  SUPPORT_RETURN_IF_ERROR(text);
  auto record = support::json::read_text<Record>(*text);
  if (!record) return support::unexpected(unreadable_settings(record.error()));
  return std::move(record).value();
}

template <typename Record>
support::Expected<Record, Error> read_private_json(const std::filesystem::path& path) {
  return read_private_json_bounded<Record>(path, kDefaultRecordBound);
}

template <typename Record>
support::Expected<void, Error> write_private_json(const std::filesystem::path& path,
                                                  const Record& record, Replace replace,
                                                  std::size_t reader_bound = kDefaultRecordBound) {
  std::string json;
  support::json::TextWriter writer(json);
  support::json::write(record, writer);
  if (!writer.ok()) return support::unexpected(Error("record contains invalid UTF-8 characters"));
  return write_private_text(path, json, replace, reader_bound);
}

}  // namespace orbivel_agent::data_directory
