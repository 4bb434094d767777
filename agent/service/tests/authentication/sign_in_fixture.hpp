// The scripted fake adapter with sign-in answers, started as a real child process, and a
// runner for coroutines on an I/O thread of the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "authentication/endpoint.hpp"
#include "harness/shared_bridge.hpp"
#include "support/async/timeout.hpp"
#include "support/json/write.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::authentication::testing {

namespace json = support::json;
namespace asio = boost::asio;

inline json::Value answer(json::Value result) {
  return json::Object{{"result", std::move(result)}};
}

inline json::Value initialize_answer(bool sign_in = true) {
  json::Array capabilities;
  if (sign_in) capabilities.emplace_back("authentication.v1");
  return answer(json::Object{
      {"protocol", json::Object{{"min", 2}, {"max", 2}}},
      {"grammar", 1},
      {"adapter",
       json::Object{
           {"id", "fake"}, {"displayName", "Fake"}, {"version", "1"}, {"harnessKind", "fake"}}},
      {"capabilities", std::move(capabilities)}});
}

inline json::Value method(std::string id, std::string label, std::string scheme = "api_key") {
  return json::Object{{"id", std::move(id)}, {"label", std::move(label)}, {"scheme", scheme}};
}

inline json::Value methods_answer(json::Array methods) {
  return answer(json::Object{{"methods", std::move(methods)},
                             {"credentialChangePolicy", "require_no_sessions"}});
}

inline json::Value status(std::string state, bool ready) {
  return json::Object{{"state", std::move(state)}, {"ready", ready}};
}

// An update for the flow of the request being answered; its deadline is the start's.
inline json::Value update(std::uint64_t revision, std::string progress, json::Value status_value,
                          json::Value expires = "$params.expiresAtMs") {
  return json::Object{{"flowId", "$params.flowId"},
                      {"revision", revision},
                      {"progress", std::move(progress)},
                      {"status", std::move(status_value)},
                      {"expiresAtMs", std::move(expires)}};
}

inline json::Value with_interaction(json::Value u, json::Value interaction, std::string id = "i1") {
  u["interactionId"] = std::move(id);
  u["interaction"] = std::move(interaction);
  return u;
}

inline json::Value secret_input() {
  return json::Object{{"kind", "secret_input"}, {"label", "API key"}};
}

inline json::Value browser(std::string url, bool callback) {
  return json::Object{{"kind", "browser"}, {"url", std::move(url)}, {"callback", callback}};
}

// A signed-out adapter with one API-key method whose flow waits for a secret and succeeds
// once it is given.
inline json::Value sign_in_script() {
  json::Object methods;
  methods["initialize"] = initialize_answer();
  methods["auth_methods"] = methods_answer(json::Array{method("key", "API key")});
  methods["auth_status"] = answer(status("signed_out", false));
  methods["auth_start"] =
      answer(with_interaction(update(1, "waiting", status("signed_out", false)), secret_input()));
  methods["auth_respond"] =
      answer(update(2, "succeeded", status("authenticated", true), json::Value(1)));
  methods["auth_cancel"] = answer(update(3, "cancelled", status("signed_out", false), 1));
  return json::Object{{"methods", std::move(methods)}};
}

class SignInTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kTestLimit{30};

  SignInTest() : work_(io.get_executor()) {
    harness.shutdown_limit = std::chrono::milliseconds(500);
    harness.write_limit = std::chrono::milliseconds(500);
    thread_ = std::thread([this] { io.run(); });
  }
  ~SignInTest() override {
    // Every adapter started here is stopped, so nothing is left running on the I/O thread.
    for (auto& b : spawned_) {
      run([](std::shared_ptr<harness::SharedBridge> b) -> asio::awaitable<bool> {
        co_await b->client()->shutdown();
        co_return true;
      }(b));
    }
    spawned_.clear();
    bridge.reset();
    work_.reset();
    io.stop();
    thread_.join();
  }

  harness::AdapterConfig fake(json::Value script) {
    script["log"] = log_path();
    const auto path = dir.path() / ("script" + std::to_string(scripts_++) + ".json");
    std::ofstream(path) << json::to_text(script);
    harness::AdapterConfig config;
    config.program = ORBIVEL_FAKE_ADAPTER;
    config.args = {path.string()};
    config.working_directory = dir.path().string();
    return config;
  }

  std::shared_ptr<harness::SharedBridge> spawn(json::Value script) {
    auto bridge = harness::SharedBridge::spawn_managed(io.get_executor(), fake(std::move(script)),
                                                       {}, nullptr, harness);
    EXPECT_TRUE(bridge) << (bridge ? "" : bridge.error().message);
    if (bridge) spawned_.push_back(*bridge);
    return bridge ? *bridge : nullptr;
  }

  // Runs `task` on the I/O thread and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    if (future.wait_for(kTestLimit) != std::future_status::ready) {
      ADD_FAILURE() << "test coroutine did not finish";
      std::abort();
    }
    return future.get();
  }

  std::shared_ptr<Endpoint> make(json::Value script) {
    bridge = spawn(std::move(script));
    auto endpoint = run(Endpoint::initialize("0123456789abcdef", bridge, settings));
    EXPECT_TRUE(endpoint) << (endpoint ? "" : endpoint.error().message);
    return endpoint ? *endpoint : nullptr;
  }

  // Waits for the endpoint's state to satisfy `done`, awaiting its change signal.
  template <typename Pred>
  bool wait_until(const std::shared_ptr<Endpoint>& endpoint, Pred done) {
    return run([](std::shared_ptr<Endpoint> e, Pred p) -> asio::awaitable<bool> {
      auto changes = e->changes();
      const auto deadline = std::chrono::steady_clock::now() + kTestLimit;
      while (!p()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        (void)co_await support::async::with_timeout(changes.changed(),
                                                    std::chrono::milliseconds(100));
      }
      co_return true;
    }(endpoint, done));
  }

  // The methods of every request the fake read, in order.
  std::vector<std::string> requests() const {
    std::ifstream in(log_path());
    std::vector<std::string> methods;
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("\"method\":\"");
      if (at == std::string::npos) continue;
      const auto start = at + 10;
      methods.push_back(line.substr(start, line.find('"', start) - start));
    }
    return methods;
  }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : requests()) n += m == method;
    return n;
  }

  std::string log_path() const { return (dir.path() / "received.log").string(); }

  orbivel_agent::testing::TempDir dir;
  asio::io_context io;
  harness::HarnessSettings harness;
  EndpointSettings settings;
  std::shared_ptr<harness::SharedBridge> bridge;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  int scripts_ = 0;
  std::vector<std::shared_ptr<harness::SharedBridge>> spawned_;
};

}  // namespace orbivel_agent::authentication::testing
