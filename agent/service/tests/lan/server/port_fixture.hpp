// The agent's port as `serve` binds it, on 127.0.0.1 with a real store, access table and
// coordinator in a temporary data directory; devices reach it over real TLS.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "device_kit/credentials.hpp"
#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "lan/testing/https_client.hpp"
#include "main/agent.hpp"
#include "store/schema.hpp"
#include "store/session_rows.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::lan::testing {

class PortFixture : public ::testing::Test {
 protected:
  void open_store() {
    auto opened = store::schema::open_with_attachment_root((dir_.path() / "agent.sqlite").string(),
                                                           dir_.path() / "attachments");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  support::Expected<AssembledAgent, Error> bind(std::string listen_address = "127.0.0.1:0") {
    if (!store_) open_store();
    auto bound = assemble_agent({.listen_address = std::move(listen_address),
                                 .identity_path = dir_.path() / "agent.identity.json",
                                 .store = *store_,
                                 .managed_adapters = nullptr,
                                 .recorder = nullptr,
                                 .coordinator = coordinator_pools_.executors(io_.get_executor()),
                                 .blocking = blocking_.get_executor()});
    if (threads_.empty()) {
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    return bound;
  }

  // "[::]:0" makes a peer on 127.0.0.1 arrive as ::ffff:127.0.0.1 on the main listener, which
  // is not a loopback peer: the port's view of a device on the network.
  void start(std::string listen_address = "127.0.0.1:0") {
    auto bound = bind(std::move(listen_address));
    ASSERT_TRUE(bound) << bound.error().chain();
    lan_ = std::move(*bound);
    ASSERT_TRUE(store::save_session_meta(*store_, "s1", "w1", "codex", "Title"));
  }

  void TearDown() override {
    if (lan_) {
      lan_->coordinator->begin_shutdown();
      lan_->stop.send(true);
      lan_->accept_loop.wait();
      lan_->coordinator->shutdown();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t main_port() const { return lan_->listen_addr.port; }
  std::uint16_t local_port() const {
    return static_cast<std::uint16_t>(
        std::stoi(lan_->local_addr.substr(lan_->local_addr.rfind(':') + 1)));
  }
  const std::string& fingerprint() const { return lan_->pairing.fingerprint; }
  const std::string& local_token() const { return lan_->pairing.token; }

  HttpsConnection::Options http_options(std::uint16_t port = 0) const {
    return {.port = port ? port : main_port(), .fingerprint = fingerprint()};
  }
  HttpAnswer exchange(std::string_view request, std::uint16_t port = 0) const {
    return https_exchange(http_options(port), request);
  }

  // A device with an authenticated websocket, as attachment transfers require.
  device_kit::DeviceSocket say_hello(const std::string& device_id, const std::string& token) {
    auto socket =
        device_kit::DeviceSocket::connect({.port = main_port(), .fingerprint = fingerprint()});
    EXPECT_TRUE(std::holds_alternative<device_kit::DeviceSocket>(socket))
        << std::get<std::string>(socket);
    auto& device = std::get<device_kit::DeviceSocket>(socket);
    EXPECT_TRUE(device.send(device_kit::hello(device_id, token)));
    auto welcome = device.receive_envelope();
    EXPECT_TRUE(welcome && welcome->body &&
                std::holds_alternative<agent_protocol_contracts::rpc::Welcome>(*welcome->body));
    return std::move(device);
  }

  // An owner request over the loopback listener.
  HttpAnswer owner(std::string_view method, std::string_view target, std::string_view body = {},
                   std::uint16_t port = 0) const {
    std::vector<std::pair<std::string, std::string>> headers{
        {"Authorization", "Bearer " + *lan_->owner_token}};
    if (method == "POST") headers.emplace_back("Content-Type", "application/json");
    return exchange(http_request(method, target, headers, body), port ? port : local_port());
  }
  // A device's pairing request (its bearer token: the invitation secret or the claim token).
  HttpAnswer device_post(std::string_view target, std::string_view token, std::string_view body,
                         std::uint16_t port = 0) const {
    return exchange(http_request("POST", target,
                                 {{"Authorization", "Bearer " + std::string(token)},
                                  {"Content-Type", "application/json"}},
                                 body),
                    port);
  }

  // Pairs the device of `credential` through the pairing routes, as the owner and the device
  // would; the grant is approved once this returns.
  void pair(const device_kit::GrantCredential& credential, const std::string& name = "Phone");

  orbivel_agent::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  boost::asio::thread_pool blocking_{4};
  coordinator::CoordinatorPools coordinator_pools_;
  std::vector<std::thread> threads_;
  std::optional<store::SqliteStore> store_;
  std::optional<AssembledAgent> lan_;
};

}  // namespace orbivel_agent::lan::testing
