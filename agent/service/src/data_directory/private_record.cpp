/*
 * Reads and writes the text of private settings records through the shared file helpers. Both
 * directions carry a size bound and pass failures through one translation, so callers see messages
 * about Agent settings and not about files in general.
 */
#include "data_directory/private_record.hpp"

#include "support/files/bounded_read.hpp"

namespace orbivel_agent::data_directory {
namespace {

// Four kinds get fixed wording. A system error leaves the switch and keeps its own message, which
// holds the detail the fixed texts lack.
Error from_file_error(const support::files::Error& error) {
  using Kind = support::files::Error::Kind;
  switch (error.kind) {
    case Kind::not_regular_file:
      return Error("Agent settings must be a regular private file");
    case Kind::too_large:
      return Error("Agent settings record is too large");
    case Kind::missing_directory:
      return Error("Missing settings directory");
    case Kind::too_many_temporary_files:
      return Error("too many temporary files exist");
    case Kind::system:
      break;
  }
  return Error(error.message);
}

}  // namespace

support::Expected<std::string, Error> read_private_text(const std::filesystem::path& path,
                                                        std::size_t bound) {
  // The mode repair is requested on reading too, so it also applies to a file that was not written
  // through write_private_text.
  auto text = support::files::read_bounded(path, bound, support::files::ModeRepair::make_private);
  if (!text) return support::unexpected(from_file_error(text.error()));
  return std::move(text).value();
}

support::Expected<void, Error> write_private_text(const std::filesystem::path& path,
                                                  const std::string& json, Replace replace,
                                                  std::size_t reader_bound) {
  // The reader's bound goes along with the write, so the writer knows the limit that a later read
  // will apply.
  auto written = support::files::write_private_file(path, json, {replace, reader_bound});
  if (!written) return support::unexpected(from_file_error(written.error()));
  return {};
}

Error unreadable_settings(const support::json::Error& error) {
  return Error::wrap("Could not read saved Agent settings", Error(error.message()));
}

}  // namespace orbivel_agent::data_directory
