// The agent's long-lived TLS identity ("agent.identity.json"). Clients pin its certificate's
// fingerprint, so the pair is made once per data directory and never renewed or replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data_directory/error.hpp"
#include "support/expected.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::identity {

inline constexpr std::string_view kIdentityFile = "agent.identity.json";

struct Identity {
  std::uint32_t version = 3;
  std::string cert_pem;
  std::string key_pem;  // secret: handed only to the TLS server configuration

  // The saved identity after checking that it makes a TLS server configuration, or a new
  // self-signed one for `host_names`, saved without replacing a file that appeared meanwhile.
  // A refused file is never repaired or replaced.
  static support::Expected<Identity, Error> load_or_create(
      const std::filesystem::path& path, const std::vector<std::string>& host_names);
};

// {"version":3,"cert_pem":"...","key_pem":"..."}: all three keys required, no other key.
const support::json::RecordSpec<Identity>& json_record(const Identity*);

// The fingerprint of the saved certificate; nothing when there is no identity file. Only reads:
// it neither creates the file nor changes its mode, and it never looks at the private key.
support::Expected<std::optional<std::string>, Error> existing_fingerprint(
    const std::filesystem::path& path);

}  // namespace orbivel_agent::identity
