// The coding-agent runtime a package's adapter drives, and how it reaches the computer:
//   - inside the package archive: neither `download` nor `preparation`;
//   - as one separately downloaded executable (the official runtime): `download` only;
//   - prepared into the shared runtime cache from a source: `preparation`.
// In every case the adapter learns the executable's absolute path from `environment_variable`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbivel_adapter_manager/catalog/records.hpp"
#include "support/json/record.hpp"

namespace orbivel_adapter_manager::catalog {

struct RuntimeDownload {
  std::string url;
  std::uint64_t bytes = 0;  // exact size of the download
  Verification verification;

  bool operator==(const RuntimeDownload&) const = default;
};

// A source shipped inside the installed package: the file, or with the "files" format the
// directory, at `path`.
struct BundledSource {
  std::string path;

  bool operator==(const BundledSource&) const = default;
};

// Tagged by "type": "bundled" or "download"; members beyond the form's own are refused.
struct RuntimeSource {
  std::variant<BundledSource, RuntimeDownload> form;

  const BundledSource* bundled() const { return std::get_if<BundledSource>(&form); }
  const RuntimeDownload* download() const { return std::get_if<RuntimeDownload>(&form); }
  bool operator==(const RuntimeSource&) const = default;
};

enum class RuntimeFormat : std::uint8_t { executable, zip, tar_gz, files };

inline std::span<const std::string_view> json_enum_texts(RuntimeFormat) {
  static constexpr std::string_view texts[] = {"executable", "zip", "tar_gz", "files"};
  return texts;
}
std::string_view format_text(RuntimeFormat format);

// Members beyond these five are refused.
struct RuntimePreparation {
  std::uint32_t schema_version = 0;
  RuntimeSource source;
  RuntimeFormat format = RuntimeFormat::executable;
  std::optional<std::string> strip_prefix;    // archives only; left out when none
  std::vector<std::string> executable_files;  // missing: empty; null refused

  bool operator==(const RuntimePreparation&) const = default;
};

struct Runtime {
  std::string name;
  std::string version;  // the runtime's own release, not the package's
  std::string executable;
  std::string environment_variable;
  std::vector<std::string> required_files;  // required, may be empty
  std::optional<RuntimeDownload> download;  // left out when none
  std::optional<RuntimePreparation> preparation;

  // The one download the runtime needs: the preparation's download source, else `download`.
  std::optional<RuntimeDownload> external_download() const;

  bool operator==(const Runtime&) const = default;
};

const support::json::RecordSpec<RuntimeDownload>& json_record(const RuntimeDownload*);
const support::json::RecordSpec<RuntimePreparation>& json_record(const RuntimePreparation*);
const support::json::RecordSpec<Runtime>& json_record(const Runtime*);

support::Expected<void, support::json::Error> json_read(const support::json::Value& v,
                                                        RuntimeSource& out,
                                                        support::json::Reader& r);
support::json::Value json_value(const RuntimeSource& source);
void json_write(const RuntimeSource& source, support::json::TextWriter& w);

}  // namespace orbivel_adapter_manager::catalog
