/*
 * Launches the agent for a test and checks it from ready line to exit. start_serving goes through
 * start and read_ready, which stores the raw line in ready_line_; expect_clean_exit later compares
 * the whole output with it. One fixture therefore checks the agent whose ready line was read last.
 */
#include "serving.hpp"

#include <cstdlib>

#include "support/json/parse.hpp"

namespace orbivel_e2e {

namespace json = support::json;

std::string text(const json::Value& record, std::string_view key) {
  const json::Value* member = record.find(key);
  return member && member->if_string() ? *member->if_string() : std::string("<missing>");
}

std::uint16_t port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
}

json::Value error_record(const AgentProcess& agent) {
  const std::string& err = agent.errors();
  // Searches from the end, so log text before the last record is skipped.
  const auto start = err.rfind("{\"code\":");
  if (start == std::string::npos) return {};
  auto parsed = json::parse(err.substr(start));
  return parsed ? *parsed : json::Value{};
}

std::unique_ptr<AgentProcess> ServingTest::start(std::vector<std::string> options) {
  options.insert(options.begin(), "serve");
  std::vector<std::string> environment = {"XDG_DATA_HOME=" + base_.path().string(),
                                          "HOME=/nonexistent", "PATH=/usr/bin:/bin"};
  // A sanitized build of the program reports the way the test run asked for.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(name + ("=" + std::string(value)));
  }
  auto agent = std::make_unique<AgentProcess>(options, environment);
  // A fatal ASSERT needs a void function, so a failed start is recorded here and the test goes on.
  EXPECT_TRUE(agent->started());
  return agent;
}

std::unique_ptr<AgentProcess> ServingTest::start_serving(json::Value& ready) {
  auto agent = start({"--managed", "--addr", "127.0.0.1:0"});
  ready = read_ready(*agent);
  return agent;
}

json::Value ServingTest::read_ready(AgentProcess& agent) {
  auto line = agent.read_line(kStartLimit);
  EXPECT_TRUE(line) << "no ready line; stderr: " << agent.errors();
  if (!line) return {};
  // Stored before parsing, byte for byte, because the exit check compares text.
  ready_line_ = *line;
  auto parsed = json::parse(*line);
  EXPECT_TRUE(parsed) << *line;
  return parsed ? *parsed : json::Value{};
}

void ServingTest::expect_clean_exit(AgentProcess& agent, int status) {
  auto exited = agent.wait_exit(kStopLimit);
  ASSERT_TRUE(exited) << "still running; stderr: " << agent.errors();
  EXPECT_EQ(*exited, status) << agent.errors();
  EXPECT_EQ(agent.output(), ready_line_ + "\n");
  EXPECT_FALSE(std::filesystem::exists(record_file()));
}

}  // namespace orbivel_e2e
