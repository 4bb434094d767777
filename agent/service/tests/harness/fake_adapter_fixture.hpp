// Runs the scripted fake adapter as a real child process for bridge tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "harness/bridge_client.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace support::json {
// Readable values in test failures.
inline void PrintTo(const Value& v, std::ostream* out) {
  *out << to_text(v);
}
}  // namespace support::json

namespace orbivel_agent::harness::testing {

namespace json = support::json;

class FakeAdapterTest : public ::testing::Test {
 protected:
  // Only a safety net against a hang: no test waits for it.
  static constexpr std::chrono::seconds kTestLimit{30};

  FakeAdapterTest() {
    char pattern[] = "/tmp/harness-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    settings.write_limit = std::chrono::milliseconds(300);
    settings.shutdown_limit = std::chrono::milliseconds(300);
  }
  ~FakeAdapterTest() override { std::filesystem::remove_all(dir_); }

  // The launch of the fake with `script` (its "log" goes to this test's directory).
  AdapterConfig fake(json::Value script) {
    script["log"] = log_path();
    const auto path = dir_ / ("script" + std::to_string(scripts_++) + ".json");
    std::ofstream(path) << json::to_text(script);
    AdapterConfig config;
    config.program = ORBIVEL_FAKE_ADAPTER;
    config.args = {path.string()};
    config.working_directory = dir_.string();
    return config;
  }

  std::shared_ptr<BridgeClient> spawn(json::Value script, const Environment& env = {}) {
    auto client = BridgeClient::spawn_with_environment(io.get_executor(), fake(std::move(script)),
                                                       env, settings);
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    return client ? *client : nullptr;
  }

  // Every line the fake read, in order, without its time stamp.
  std::vector<std::string> received() const {
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line.substr(line.find('\t') + 1));
    }
    return lines;
  }

  // Runs `task` to its end (tasks it left behind, like readers, stay with the io_context).
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      io.stop();
    });
    io.restart();
    io.run_for(kTestLimit);
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("test coroutine did not finish");
    return std::move(*result);
  }
  void run(boost::asio::awaitable<void> task) {
    std::exception_ptr failure;
    bool finished = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
      io.stop();
    });
    io.restart();
    io.run_for(kTestLimit);
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("test coroutine did not finish");
  }

  std::string log_path() const { return (dir_ / "received.log").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  boost::asio::io_context io;
  HarnessSettings settings;

 private:
  std::filesystem::path dir_;
  int scripts_ = 0;
};

// Builds a JSON object from key/value pairs.
inline json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [key, value] : members) o.insert_or_assign(key, value);
  return json::Value(std::move(o));
}
inline json::Value array(std::initializer_list<json::Value> elements) {
  return json::Value(json::Array(elements));
}

}  // namespace orbivel_agent::harness::testing
