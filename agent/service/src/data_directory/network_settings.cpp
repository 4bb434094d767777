/*
 * Keeps the agent's listener address in a private JSON file under the data directory. Loading and
 * changing the address use the same parser, so neither accepts text it cannot read. A changed
 * address lives only in memory until save is called.
 */
#include "data_directory/network_settings.hpp"

#include <system_error>

#include "data_directory/private_record.hpp"
#include "data_directory/socket_address.hpp"

namespace orbivel_agent::data_directory {

support::Expected<NetworkSettings, Error> NetworkSettings::load(
    const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / kNetworkSettingsFile;
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  // A failed lookup is reported and not taken for a missing file, which would silently replace
  // saved settings with the defaults below.
  if (ec) return support::unexpected(system_error(ec));
  if (!exists) return NetworkSettings{};
  auto settings = read_private_json<NetworkSettings>(path);
  if (!settings) return settings;
  // The file can be well-formed JSON and still be refused: only version 1 with a parseable address
  // is accepted.
  if (settings->version != 1 || !parse_socket_address(settings->listen_address)) {
    return support::unexpected(Error("Saved Agent listener configuration is invalid"));
  }
  return settings;
}

support::Expected<void, Error> NetworkSettings::set_address(const std::string& address) {
  if (!parse_socket_address(address)) {
    return support::unexpected(Error("Enter a listener IP address and port"));
  }
  // Assigned only after the check, so a refused address leaves the old one in place.
  listen_address = address;
  return {};
}

support::Expected<void, Error> NetworkSettings::save(const std::filesystem::path& data_dir) const {
  return write_private_json(data_dir / kNetworkSettingsFile, *this, Replace::existing);
}

// The unnamed pointer only selects this overload by type and is never read.
const support::json::RecordSpec<NetworkSettings>& json_record(const NetworkSettings*) {
  namespace json = support::json;
  static const json::RecordSpec<NetworkSettings> spec{
      "NetworkSettings",
      {json::required<&NetworkSettings::version>("version"),
       json::required<&NetworkSettings::listen_address>("listen_address")},
      json::UnknownFields::refuse};
  return spec;
}

}  // namespace orbivel_agent::data_directory
