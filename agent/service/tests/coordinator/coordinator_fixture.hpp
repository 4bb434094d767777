// A coordinator over a real store in a temporary directory, with a real hub, stand-ins for the
// managed adapters and for session runtimes, an I/O thread for adapter work and the pools of its
// other work.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_protocol_core/multi/hub/testing/fakes.hpp"
#include "agent_protocol_core/protocol/capabilities.hpp"
#include "coordinator/agent_coordinator.hpp"
#include "coordinator/managed_adapters.hpp"
#include "coordinator/session_entry.hpp"
#include "main/routes.hpp"
#include "store/schema.hpp"
#include "testing/routed.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::coordinator::testing {

namespace rpc = agent_protocol_contracts::rpc;
namespace json = support::json;

// Installed adapters as a test sets them up. Unset answers are the plain ones: coding allowed,
// nothing installed, an empty catalog.
class FakeManagedAdapters : public ManagedAdapters {
 public:
  struct Installed {
    harness::HarnessConfig config;
    harness::Environment environment;
    std::optional<AdapterPresentation> presentation;
  };

  std::optional<std::string> coding_refusal;
  json::Value catalog = json::Object{{"entries", json::Array{}}};
  std::map<std::string, Installed> installed;
  std::optional<std::string> busy_package;  // its launch fails as an operation in progress
  std::map<std::string, bool> readiness;
  // Package operations started, in order ("install <id> <operation id>", "remove <id>",
  // "refresh forced"); with a refusal set, each is refused with it instead.
  std::vector<std::string> operations;
  std::optional<std::string> package_refusal;
  std::optional<std::string> refresh_refusal;

  support::Expected<void, Error> coding_allowed() override {
    if (coding_refusal) return support::unexpected(*coding_refusal);
    return {};
  }
  json::Value snapshot() override { return catalog; }
  std::vector<std::string> launchable_ids() override {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : installed) ids.push_back(id);
    return ids;
  }
  std::optional<AdapterPresentation> presentation(std::string_view id) override {
    auto it = installed.find(std::string(id));
    if (it == installed.end()) return std::nullopt;
    return it->second.presentation;
  }
  support::Expected<std::optional<LaunchEntry>, Error> launch(std::string_view id) override {
    if (busy_package == id) {
      return support::unexpected(std::string("adapter package operation in progress"));
    }
    auto it = installed.find(std::string(id));
    if (it == installed.end()) return std::optional<LaunchEntry>();
    return std::optional<LaunchEntry>(
        LaunchEntry{it->second.environment, std::make_shared<int>(0)});
  }
  harness::HarnessConfig config(const LaunchEntry&, std::string_view id) override {
    return installed.at(std::string(id)).config;
  }
  support::Expected<void, Error> start_install(std::string_view id,
                                               std::string_view operation) override {
    return operate("install " + std::string(id) + " " + std::string(operation));
  }
  support::Expected<void, Error> remove(std::string_view id) override {
    return operate("remove " + std::string(id));
  }
  support::Expected<void, Error> refresh_catalog(bool force) override {
    if (refresh_refusal) return support::unexpected(*refresh_refusal);
    return operate(force ? "refresh forced" : "refresh");
  }
  void report_readiness(std::string_view id, bool ready) override {
    std::lock_guard lock(mutex_);
    readiness[std::string(id)] = ready;
  }

 private:
  support::Expected<void, Error> operate(std::string operation) {
    std::lock_guard lock(mutex_);
    if (package_refusal) return support::unexpected(*package_refusal);
    operations.push_back(std::move(operation));
    return {};
  }

  std::mutex mutex_;
};

// A session runtime that is busy or idle as the test says.
class FakeRuntime : public SessionRuntime {
 public:
  explicit FakeRuntime(bool busy = false, std::optional<std::string> provider_id = std::nullopt)
      : busy(busy), provider_id(std::move(provider_id)) {}

  bool idle_for(std::chrono::steady_clock::duration) const override { return !busy; }
  std::optional<std::string> provider_session_id() const override { return provider_id; }
  void handle_bridge_disconnect() override { disconnected = true; }
  void retire() override { retired = true; }
  bool is_retired() const override { return retired; }
  rpc::CommandAck handle_command(harness::runtime::RuntimeCommand, std::string_view,
                                 const rpc::Command& command) override {
    ++commands;
    return rpc::CommandAck{command.command_id, rpc::ReplyStatus::Accepted, std::nullopt,
                           command.session_id};
  }
  rpc::QueryReply handle_query(harness::runtime::RuntimeQuery, rpc::Query query) override {
    return rpc::QueryReply{query.request_id, rpc::ReplyStatus::Ok, "{}", std::nullopt};
  }
  support::async::BroadcastReceiver<Envelope> subscribe() const override {
    return events.subscribe();
  }

  std::atomic<bool> busy;
  std::optional<std::string> provider_id;
  std::atomic<bool> disconnected{false};
  std::atomic<bool> retired{false};
  std::atomic<int> commands{0};
  support::async::BroadcastSender<Envelope> events{16};
};

template <typename Body>
Envelope env(Body body) {
  Envelope e;
  e.protocol_major = rpc::kProtocolMajor;
  e.protocol_minor = rpc::kProtocolMinor;
  e.body = std::move(body);
  return e;
}

inline rpc::Query query(std::string method, std::string payload = {}, std::string id = "q1") {
  return rpc::Query{std::move(id), std::move(method), std::move(payload)};
}

// The one QueryReply of a claimed query.
inline rpc::QueryReply reply_of(const std::optional<std::vector<Envelope>>& replies) {
  if (!replies || replies->size() != 1) {
    ADD_FAILURE() << "expected exactly one reply";
    return {};
  }
  const auto* reply = std::get_if<rpc::QueryReply>(&*replies->front().body);
  if (reply == nullptr) {
    ADD_FAILURE() << "the reply is no QueryReply";
    return {};
  }
  return *reply;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() : work_(io.get_executor()) {
    settings.harness.shutdown_limit = std::chrono::milliseconds(500);
    settings.harness.write_limit = std::chrono::milliseconds(500);
    io_thread_ = std::thread([this] { io.run(); });
    auto opened = store::schema::open_with_attachment_root((dir.path() / "agent.sqlite").string(),
                                                           dir.path() / "attachments");
    if (!opened) throw std::runtime_error(display(opened.error()));
    store_.emplace(std::move(*opened));
    build();
  }
  ~CoordinatorTest() override {
    if (coordinator) coordinator->shutdown();
    coordinator.reset();
    work_.reset();
    io.stop();
    io_thread_.join();
  }

  // A fresh coordinator over the same store (as after a restart).
  void build(std::map<std::string, harness::HarnessConfig> adapters = {}) {
    coordinator = AgentCoordinator::with_authorizer(
        *store_, authorizer, std::move(adapters),
        agent_protocol_core::protocol::capabilities::default_agent(), nullptr,
        pools.executors(io.get_executor()), settings);
  }

  // Grants "tok-{key}" for the device and says Hello to the hub.
  void admit(const std::string& key) {
    authorizer->grant("tok-" + key, "grant-" + key, key);
    rpc::Hello hello;
    hello.protocol_major = rpc::kProtocolMajor;
    hello.protocol_minor = rpc::kProtocolMinor;
    hello.token = "tok-" + key;
    hello.client_kind = "desktop";
    coordinator->hub()->handle(key, env(std::move(hello)));
    ASSERT_TRUE(coordinator->hub()->is_authenticated(key));
  }

  // The request through the agent's router, as a connection of the device hands it over (the
  // device admitted first when it is not).
  std::vector<Envelope> request(AgentCoordinator::Body body, std::string device = "device-1",
                                std::uint64_t connection = 1) {
    if (!coordinator->hub()->is_authenticated(device)) admit(device);
    if (!routes_ || routed_for_.lock() != coordinator) {
      routes_ = std::make_unique<router::Router>(
          agent_routes(coordinator, pools.executors(io.get_executor()).blocking));
      routed_for_ = coordinator;
    }
    return orbivel_agent::testing::route_request(*routes_, io.get_executor(), std::move(device),
                                                 connection, env(std::move(body)));
  }
  std::optional<std::vector<Envelope>> offer(rpc::Query q) {
    return request(AgentCoordinator::Body(std::move(q)));
  }

  // Registers a live session of `adapter` on a runtime that is busy or idle.
  std::shared_ptr<FakeRuntime> add_live_session(const std::string& session_id,
                                                const std::string& adapter, bool busy = false) {
    auto runtime = std::make_shared<FakeRuntime>(busy);
    coordinator->register_runtime(session_id,
                                  SessionEntry{runtime, {adapter, "0000000000000000"}, nullptr});
    return runtime;
  }

  orbivel_agent::testing::TempDir dir;
  boost::asio::io_context io;
  // The coordinator's pools, as serve's runtime owns them; they outlive every coordinator built.
  CoordinatorPools pools;
  std::shared_ptr<agent_protocol_core::multi::hub::testing::FakeAuthorizer> authorizer =
      std::make_shared<agent_protocol_core::multi::hub::testing::FakeAuthorizer>();
  CoordinatorSettings settings;
  std::optional<store::SqliteStore> store_;
  std::shared_ptr<AgentCoordinator> coordinator;

 private:
  std::unique_ptr<router::Router> routes_;
  std::weak_ptr<AgentCoordinator> routed_for_;  // the coordinator `routes_` was bound to
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread io_thread_;
};

}  // namespace orbivel_agent::coordinator::testing
