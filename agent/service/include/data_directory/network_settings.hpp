// The listener address, the one setting the agent saves ("agent.network.json").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "data_directory/error.hpp"
#include "support/expected.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::data_directory {

inline constexpr std::string_view kNetworkSettingsFile = "agent.network.json";

struct NetworkSettings {
  std::uint32_t version = 1;
  // Kept exactly as supplied, not normalised: "0.0.0.0:43100", "[::1]:0", ...
  std::string listen_address = "0.0.0.0:43100";

  // The saved settings, or the defaults when the file does not exist; never writes the file.
  static support::Expected<NetworkSettings, Error> load(const std::filesystem::path& data_dir);

  // Takes `address` as the listen address when it is an IP socket address; else nothing changes.
  support::Expected<void, Error> set_address(const std::string& address);

  // Replaces the file; called only after the listener was bound with these settings.
  support::Expected<void, Error> save(const std::filesystem::path& data_dir) const;
};

// {"version":1,"listen_address":"..."}: both keys required, no other key.
const support::json::RecordSpec<NetworkSettings>& json_record(const NetworkSettings*);

}  // namespace orbivel_agent::data_directory
