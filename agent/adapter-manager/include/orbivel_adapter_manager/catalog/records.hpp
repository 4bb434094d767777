// The small records inside every adapter package: what the adapter needs of the agent, how a
// downloaded file is recognised, how the adapter starts and how a user signs in to it.
//
// They accept any value of the right JSON type; the rules on content are Package::validate's.
// Unknown keys are skipped and not written back.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/record.hpp"

namespace orbivel_adapter_manager::catalog {

struct VersionRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;  // inclusive

  bool operator==(const VersionRange&) const = default;
};

struct Compatibility {
  VersionRange bridge;
  VersionRange grammar;
  std::set<std::string> required_host_capabilities;  // written in byte order

  bool operator==(const Compatibility&) const = default;
};

struct Signature {
  std::string key_id;
  std::string ed25519;  // 128 hexadecimal digits over the 32 raw digest bytes

  bool operator==(const Signature&) const = default;
};

struct Verification {
  std::string sha256;                  // compared without regard to letter case
  std::optional<Signature> signature;  // missing or null: none; always written, as null

  bool operator==(const Verification&) const = default;
};

struct Entrypoint {
  std::string executable;
  std::vector<std::string> args;
  std::vector<std::string> required_files;  // missing: empty

  bool operator==(const Entrypoint&) const = default;
};

enum class Authentication : std::uint8_t { browser, device_code, api_key };

inline std::span<const std::string_view> json_enum_texts(Authentication) {
  static constexpr std::string_view texts[] = {"browser", "device_code", "api_key"};
  return texts;
}

const support::json::RecordSpec<VersionRange>& json_record(const VersionRange*);
const support::json::RecordSpec<Compatibility>& json_record(const Compatibility*);
const support::json::RecordSpec<Signature>& json_record(const Signature*);
const support::json::RecordSpec<Verification>& json_record(const Verification*);
const support::json::RecordSpec<Entrypoint>& json_record(const Entrypoint*);

}  // namespace orbivel_adapter_manager::catalog
