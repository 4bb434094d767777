/*
 * Builds the configuration for the "opencode" harness, marked ready so that AdapterRegistry will
 * offer it, and copies a configuration's program, arguments and working directory into the
 * AdapterConfig form.
 */
#include "harness/config.hpp"

#include <utility>

namespace orbivel_agent::harness {

HarnessConfig HarnessConfig::opencode(std::string program, std::string working_directory,
                                      std::string default_workspace) {
  HarnessConfig config;
  config.program = std::move(program);
  config.working_directory = std::move(working_directory);
  config.harness = "opencode";
  config.default_workspace = std::move(default_workspace);
  config.ready = true;
  return config;
}

AdapterConfig HarnessConfig::adapter() const {
  AdapterConfig config;
  config.program = program;
  config.args = args;
  config.working_directory = working_directory;
  return config;
}

}  // namespace orbivel_agent::harness
