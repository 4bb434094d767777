// The fixture of the end-to-end tests: a temporary base for the agent's data, the real program
// started on it with a clean environment, and the checks of its records and of its exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "support/json/value.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_e2e {

using namespace std::chrono_literals;

// Generous for a loaded machine: a first start makes the identity and the database.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 20s;

// A text member of a record, or "<missing>".
std::string text(const support::json::Value& record, std::string_view key);
// The port of an "address:port" text; 0 when there is none.
std::uint16_t port_of(const std::string& address);
// The one error record a failed run leaves on standard error.
support::json::Value error_record(const AgentProcess& agent);

class ServingTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return base_.path() / "orbivel" / "production"; }
  std::filesystem::path record_file() const { return data_dir() / "agent.runtime.json"; }
  std::filesystem::path network_file() const { return data_dir() / "agent.network.json"; }

  // `orbivel serve` with these options.
  std::unique_ptr<AgentProcess> start(std::vector<std::string> options);
  // A managed agent on a port of the system's choice, with its parsed "ready" line.
  std::unique_ptr<AgentProcess> start_serving(support::json::Value& ready);
  support::json::Value read_ready(AgentProcess& agent);
  // The agent ends with `status`, leaves no record behind and printed nothing but its one line.
  void expect_clean_exit(AgentProcess& agent, int status);

  orbivel_agent::testing::TempDir base_;
  std::string ready_line_;
};

}  // namespace orbivel_e2e
