// The real `orbivel serve` while one peer address floods its port: 200 idle connections held
// open, and 80 sockets that reconnect as soon as the agent closes them. Devices keep being
// admitted: on the loopback listener always, on the port from any other address.
//
// The flood lasts a few seconds by default; ORBIVEL_FLOOD_SECONDS sets another length (20 runs
// the full check, through two of the agent's opening deadlines).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "serving.hpp"

namespace orbivel_e2e {
namespace {

using Clock = std::chrono::steady_clock;
namespace rpc = agent_protocol_contracts::rpc;

constexpr auto kAdmissionLimit = 1s;

std::chrono::seconds flood_length() {
  const char* seconds = std::getenv("ORBIVEL_FLOOD_SECONDS");
  if (seconds == nullptr || std::atoi(seconds) <= 0) return 3s;
  return std::chrono::seconds(std::atoi(seconds));
}

// A TCP connection from 127.0.0.1 that sends nothing; -1 when it could not be made.
int idle_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The attacker: holds `idle` connections, and keeps `reopening` more open by replacing each one
// the agent closes, until told to stop.
class Flood {
 public:
  Flood(std::uint16_t port, int idle, int reopening) : port_(port) {
    for (int i = 0; i < idle; ++i) idle_.push_back(idle_connection(port));
    for (int i = 0; i < reopening; ++i) reopening_.push_back(idle_connection(port));
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (int fd : idle_) ::close(fd);
    for (int fd : reopening_) ::close(fd);
  }
  int reopened() const { return reopened_.load(); }
  int failed_connects() const { return failed_.load(); }

 private:
  void run() {
    std::vector<pollfd> polled(reopening_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < reopening_.size(); ++i) {
        if (reopening_[i] < 0) reopening_[i] = idle_connection(port_);
        polled[i] = pollfd{reopening_[i], POLLIN, 0};
      }
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char byte;
        // Anything readable on a socket that sent nothing is the agent's close.
        if (polled[i].fd >= 0 && ::recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        if (polled[i].fd >= 0) ::close(polled[i].fd);
        reopening_[i] = idle_connection(port_);
        if (reopening_[i] < 0) ++failed_;
        ++reopened_;
      }
    }
  }

  const std::uint16_t port_;
  std::vector<int> idle_;
  std::vector<int> reopening_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> reopened_ = 0;
  std::atomic<int> failed_ = 0;
  std::thread thread_;
};

class FloodedPort : public ServingTest {
 protected:
  void SetUp() override {
    agent_ = start_serving(ready_);
    ASSERT_TRUE(ready_.is_object());
  }

  // How long a device took from its connect to its welcome; nothing when it was not welcomed.
  std::optional<Clock::duration> admitted(std::uint16_t port, const std::string& source,
                                          const std::string& device_id) {
    const auto began = Clock::now();
    auto connected = device_kit::DeviceSocket::connect({.port = port,
                                                        .fingerprint = text(ready_, "fingerprint"),
                                                        .time_limit = 5000ms,
                                                        .source = source});
    auto* socket = std::get_if<device_kit::DeviceSocket>(&connected);
    if (socket == nullptr) return std::nullopt;
    if (!socket->send(device_kit::hello(device_id, text(ready_, "token")))) return std::nullopt;
    auto welcome = socket->receive_envelope();
    if (!welcome || !welcome->body || !std::holds_alternative<rpc::Welcome>(*welcome->body)) {
      return std::nullopt;
    }
    return Clock::now() - began;
  }

  std::unique_ptr<AgentProcess> agent_;
  support::json::Value ready_;
};

TEST_F(FloodedPort, DevicesAreAdmittedWithinASecondWhileOneAddressFloodsThePort) {
  const std::uint16_t port = port_of(text(ready_, "listen_addr"));
  const std::uint16_t loopback = port_of(text(ready_, "local_addr"));
  ASSERT_NE(port, 0);
  ASSERT_NE(loopback, 0);

  Flood flood(port, 200, 80);
  const auto until = Clock::now() + flood_length();
  int round = 0;
  Clock::duration slowest{};
  while (Clock::now() < until) {
    ++round;
    const std::string n = std::to_string(round);
    auto local = admitted(loopback, "", "desktop-" + n);
    ASSERT_TRUE(local) << "round " << round << ": not admitted on the loopback listener";
    EXPECT_LT(*local, kAdmissionLimit) << "round " << round;
    // Another address on this computer each round: 127.0.0.2, 127.0.0.3, ...
    const std::string source = "127.0.0." + std::to_string(2 + round % 200);
    auto remote = admitted(port, source, "phone-" + n);
    ASSERT_TRUE(remote) << "round " << round << ": not admitted on the port from " << source;
    EXPECT_LT(*remote, kAdmissionLimit) << "round " << round;
    slowest = std::max({slowest, *local, *remote});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(round, 2);
  RecordProperty("rounds", round);
  RecordProperty(
      "slowest_admission_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  RecordProperty("attacker_reconnects", flood.reopened());
  // The flood did flood: the agent kept closing the attacker's surplus.
  EXPECT_GT(flood.reopened(), 100) << flood.failed_connects() << " connects failed";
}

}  // namespace
}  // namespace orbivel_e2e
