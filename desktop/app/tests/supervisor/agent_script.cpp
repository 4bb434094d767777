/*
 * Builds what tests run in place of a real agent: fixed protocol lines, files to print, shell
 * scripts and the options to spawn them. A test writes a line with file, names its path in a body
 * given to script, and either spawns the result with managed or hands the folder and environment
 * to the code under test.
 */
#include "agent_script.hpp"

#include <fstream>

#include "support/json/value.hpp"
#include "support/json/write.hpp"
#include "test_certificates.hpp"

namespace orbivel_desktop::testing {
namespace json = support::json;

std::string ready_line(std::string_view event) {
  json::Value v;
  v["version"] = 2;
  v["event"] = event;
  v["configuration"] = "production";
  v["environment"] = "production";
  v["data_dir"] = "/data/orbivel/production";
  v["database_path"] = "/data/orbivel/production/orbivel.sqlite3";
  v["addr"] = "127.0.0.1:43100";
  v["cert_pem"] = std::string(kAgentCertificate);
  v["fingerprint"] = std::string(kAgentFingerprint);
  v["token"] = "local-token";
  return json::to_text(v) + "\n";
}

std::string paths_line(std::string_view data_dir, std::string_view configuration) {
  // The arguments are joined in unescaped, so a quote or backslash in them would break the JSON.
  return "{\"version\":2,\"event\":\"paths\",\"configuration\":\"" + std::string(configuration) +
         "\",\"environment\":\"production\",\"data_dir\":\"" + std::string(data_dir) +
         "\",\"local_reuse\":true}\n";
}

std::filesystem::path AgentScripts::file(std::string_view name, std::string_view content) {
  auto path = dir_.path() / name;
  // Binary and truncating: the bytes land exactly as given, and a second call with the same name
  // replaces the first content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

std::filesystem::path AgentScripts::script(std::string_view name, std::string_view body) {
  return write_script(dir_.path() / name, body);
}

host::Environment AgentScripts::environment() const {
  // PATH is there so that scripts find cat, head and sleep.
  return {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}};
}

host::SpawnOptions AgentScripts::managed(const std::filesystem::path& script) const {
  host::SpawnOptions options;
  options.program = script.string();
  options.environment = environment();
  options.standard_input = host::Stream::pipe;
  options.standard_output = host::Stream::pipe;
  options.standard_error = host::Stream::pipe;
  options.new_process_group = true;
  return options;
}

}  // namespace orbivel_desktop::testing
