// Launch configurations of coding-agent adapters.
//
// A HarnessConfig says what to start for one adapter id; an AdapterConfig is the narrower record
// one child process is started from, with the debug settings the caller adds.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivel_agent::harness {

class BridgeDiagnostics;

// Extra environment of one launch. Ordered: the launch and its fingerprint walk it by key.
using Environment = std::map<std::string, std::string>;

struct AdapterConfig {
  std::string program;
  std::vector<std::string> args;
  std::string working_directory;
  // Given to the child as R_DEBUG_ADDRESS; nothing else can set that variable.
  std::optional<std::string> debug_address;
  std::shared_ptr<BridgeDiagnostics> diagnostics;
};

struct HarnessConfig {
  std::string program;
  std::vector<std::string> args;
  std::string working_directory;
  std::string harness;  // the adapter id
  std::string default_workspace;
  bool ready = false;  // a configuration that is not ready is never launched

  // What the managed adapter packages start from: no arguments, adapter id "opencode", ready.
  static HarnessConfig opencode(std::string program, std::string working_directory,
                                std::string default_workspace);

  // The process part only: no debug address and no recorder, which only the caller adds.
  AdapterConfig adapter() const;
};

}  // namespace orbivel_agent::harness
