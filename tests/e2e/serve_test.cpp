// `orbivel serve` as its parent and its devices see it: the real program on a temporary data
// directory, its records on the standard streams and on disk, and a device over real TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "device_kit/device_socket.hpp"
#include "device_kit/envelopes.hpp"
#include "net/tls.hpp"
#include "serving.hpp"
#include "support/files/unique_fd.hpp"
#include "support/json/parse.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_e2e {
namespace {

using namespace std::chrono_literals;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using orbivel_agent::testing::TempDir;

// A second agent that finds this one serving answers at once; "a couple of seconds" at most.
// Under the address sanitizer a process starts several times slower (its shadow memory, the
// instrumented start-up), so there the limit only guards against a hang.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kAttachLimit = 6s;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr auto kAttachLimit = 6s;
#else
constexpr auto kAttachLimit = 2s;
#endif
#else
constexpr auto kAttachLimit = 2s;
#endif

constexpr std::string_view kOwnedMessage = "database is already owned by another Orbivel Agent";

using Serve = ServingTest;

TEST_F(Serve, TheReadyLineIsPublishedAndTheGivenAddressSaved) {
  json::Value ready;
  auto agent = start_serving(ready);
  ASSERT_TRUE(ready.is_object());

  EXPECT_TRUE(ready_line_.starts_with(
      R"({"version":2,"event":"ready","configuration":"production","environment":"production",)"))
      << ready_line_;
  EXPECT_EQ(text(ready, "data_dir"), data_dir().string());
  const std::string listen_addr = text(ready, "listen_addr");
  EXPECT_TRUE(listen_addr.starts_with("127.0.0.1:")) << listen_addr;
  EXPECT_NE(port_of(listen_addr), 0);
  ASSERT_NE(ready.find("persistent_identity"), nullptr);
  EXPECT_EQ(*ready.find("persistent_identity"), json::Value(true));
  auto fingerprint = orbivel_agent::net::tls::fingerprint(text(ready, "cert_pem"));
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, text(ready, "fingerprint"));

  // The file holds the same record, private to the user.
  auto published = json::parse(orbivel_agent::testing::read_file(record_file()));
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(*published, ready);
  EXPECT_EQ(orbivel_agent::testing::mode_of(record_file()), 0600);

  // The address is saved as given, port 0 included, not as bound.
  auto network = json::parse(orbivel_agent::testing::read_file(network_file()));
  ASSERT_TRUE(network) << network.error().message();
  EXPECT_EQ(text(*network, "listen_address"), "127.0.0.1:0");

  // Nothing more is written while it serves.
  EXPECT_FALSE(agent->read_line(200ms));
  agent->close_input();
  expect_clean_exit(*agent, 0);
}

TEST_F(Serve, ClosingStandardInputFreesTheLeaseAndATerminateSignalStopsTheNextAgent) {
  json::Value ready;
  auto first = start_serving(ready);
  ASSERT_TRUE(ready.is_object());
  first->close_input();
  expect_clean_exit(*first, 0);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "agent.runtime.lock"));

  // The lease is free: a new agent serves the same directory, with the same identity.
  json::Value again;
  auto second = start_serving(again);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(text(again, "fingerprint"), text(ready, "fingerprint"));
  second->send_signal(SIGTERM);
  expect_clean_exit(*second, 0);
  EXPECT_EQ(second->errors().find("\"event\":\"error\""), std::string::npos) << second->errors();
}

TEST_F(Serve, ControlRecordsDecideTheExitStatus) {
  struct Case {
    std::string line;
    int status;
    std::string message;  // of the error record; empty when none is expected
  };
  const Case cases[] = {
      {"{\"version\":2,\"event\":\"shutdown\"}\n", 0, ""},
      {"{\"version\":3,\"event\":\"shutdown\"}\n", 1, "Unsupported control protocol version 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    json::Value ready;
    auto agent = start_serving(ready);
    ASSERT_TRUE(ready.is_object());
    ASSERT_TRUE(agent->write_input(c.line));
    expect_clean_exit(*agent, c.status);
    if (c.message.empty()) {
      EXPECT_EQ(agent->errors().find("\"event\":\"error\""), std::string::npos) << agent->errors();
    } else {
      const json::Value error = error_record(*agent);
      EXPECT_EQ(text(error, "message"), c.message) << agent->errors();
      EXPECT_EQ(text(error, "code"), "startup_or_shutdown_failed");
    }
  }
}

TEST_F(Serve, ASecondAgentAttachesWithReuseAndIsRefusedWithout) {
  json::Value ready;
  auto first = start_serving(ready);
  ASSERT_TRUE(ready.is_object());

  const auto begun = AgentProcess::Clock::now();
  auto attached = start({"--managed", "--reuse", "--addr", "127.0.0.1:0"});
  auto status = attached->wait_exit(kAttachLimit);
  ASSERT_TRUE(status) << "not attached within the limit; stderr: " << attached->errors();
  EXPECT_EQ(*status, 0) << attached->errors();
  EXPECT_LE(AgentProcess::Clock::now() - begun, kAttachLimit);
  auto line = attached->read_line(0s);
  ASSERT_TRUE(line) << attached->output();
  EXPECT_EQ(attached->output(), *line + "\n");
  auto record = json::parse(*line);
  ASSERT_TRUE(record) << *line;
  json::Value expected = ready;
  expected["event"] = "attached";
  EXPECT_EQ(*record, expected);

  auto refused = start({"--managed", "--addr", "127.0.0.1:0"});
  status = refused->wait_exit(kStopLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(refused->output(), "");
  const json::Value error = error_record(*refused);
  EXPECT_EQ(text(error, "message"), kOwnedMessage) << refused->errors();
  EXPECT_EQ(text(error, "code"), "startup_or_shutdown_failed");

  // The first agent was left untouched.
  auto published = json::parse(orbivel_agent::testing::read_file(record_file()));
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, ready);
  first->close_input();
  expect_clean_exit(*first, 0);
}

TEST_F(Serve, APortInUseFailsBeforeAnythingIsPublished) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  auto agent = start({"--managed", "--addr", taken});
  auto status = agent->wait_exit(kStartLimit);
  ::close(holder);
  ASSERT_TRUE(status) << agent->errors();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(agent->output(), "");
  EXPECT_EQ(text(error_record(*agent), "message"),
            "Could not bind Agent listener; check the configured address and port")
      << agent->errors();
  EXPECT_FALSE(std::filesystem::exists(network_file()));
  EXPECT_FALSE(std::filesystem::exists(record_file()));
}

// One plain HTTP/1.1 GET on loopback; the whole answer as text, empty when none came.
std::string http_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  support::files::UniqueFd socket(fd);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

TEST_F(Serve, TheDebugEndpointAnswersOnLoopbackOnly) {
  auto agent = start({"--managed", "--addr", "127.0.0.1:0", "--debug-address", "127.0.0.1:0"});
  json::Value ready = read_ready(*agent);
  ASSERT_TRUE(ready.is_object());
  const std::string prefix = "orbivel: debug endpoint ";
  const auto at = agent->errors().find(prefix);
  ASSERT_NE(at, std::string::npos) << agent->errors();
  const auto end = agent->errors().find('\n', at);
  ASSERT_NE(end, std::string::npos);
  const std::string url = agent->errors().substr(at + prefix.size(), end - at - prefix.size());
  constexpr std::string_view kScheme = "http://127.0.0.1:", kPath = "/debug/v1";
  ASSERT_TRUE(url.starts_with(kScheme) && url.ends_with(kPath)) << url;
  const auto port = port_of(url.substr(0, url.size() - kPath.size()));
  ASSERT_NE(port, 0);
  const std::string answer = http_get(port, "/debug/v1/info");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"component\":\"agent\""), std::string::npos) << answer;
  agent->close_input();
  expect_clean_exit(*agent, 0);

  // Any other address fails the start-up after the lease was taken, and gives the lease back.
  auto refused = start({"--managed", "--addr", "127.0.0.1:0", "--debug-address", "0.0.0.0:9000"});
  auto status = refused->wait_exit(kStartLimit);
  ASSERT_TRUE(status) << refused->errors();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(refused->output(), "");
  EXPECT_EQ(text(error_record(*refused), "code"), "startup_or_shutdown_failed")
      << refused->errors();
  json::Value again;
  auto next = start_serving(again);
  ASSERT_TRUE(again.is_object());
  next->close_input();
  expect_clean_exit(*next, 0);
}

// Whether the process has the file open, checked until `limit` passes.
bool holds_open(pid_t pid, const std::filesystem::path& file, AgentProcess::Clock::duration limit) {
  const auto deadline = AgentProcess::Clock::now() + limit;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  while (AgentProcess::Clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path(), ignored) == file) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An interrupt that comes while the agent waits for the lease does not cut the start-up short:
// the agent finishes it, says it is ready, then shuts down at once.
TEST_F(Serve, AnInterruptDuringTheLeaseWaitEndsTheAgentOnceItIsReady) {
  std::filesystem::create_directories(data_dir());
  std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
  support::files::UniqueFd lock(
      ::open((data_dir() / "agent.runtime.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  auto agent = start({"--managed", "--reuse", "--addr", "127.0.0.1:0"});
  // Held by a holder that publishes nothing: the agent keeps waiting. It opens the lock file
  // only after its signal handlers are in place, so from then on an interrupt is its to handle.
  ASSERT_TRUE(holds_open(agent->pid(), data_dir() / "agent.runtime.lock", kStartLimit));
  EXPECT_FALSE(agent->read_line(200ms));
  agent->send_signal(SIGINT);
  EXPECT_FALSE(agent->read_line(200ms));
  lock.reset();

  json::Value ready = read_ready(*agent);
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(text(ready, "event"), "ready");
  expect_clean_exit(*agent, 0);
}

// A device on this computer trusts the agent by the published fingerprint and is admitted with
// the published local token; the owner token is for the owner's requests, never a device's.
TEST_F(Serve, ALocalDeviceIsWelcomedWithThePublishedTrust) {
  json::Value ready;
  auto agent = start_serving(ready);
  ASSERT_TRUE(ready.is_object());
  const device_kit::DeviceSocket::Options options{.port = port_of(text(ready, "listen_addr")),
                                                  .fingerprint = text(ready, "fingerprint")};

  auto socket = device_kit::DeviceSocket::connect(options);
  ASSERT_TRUE(std::holds_alternative<device_kit::DeviceSocket>(socket))
      << std::get<std::string>(socket);
  auto& device = std::get<device_kit::DeviceSocket>(socket);
  ASSERT_TRUE(device.send(device_kit::hello("desktop-e2e", text(ready, "token"))));
  auto welcome = device.receive_envelope();
  ASSERT_TRUE(welcome && welcome->body);
  ASSERT_TRUE(std::holds_alternative<rpc::Welcome>(*welcome->body));
  EXPECT_EQ(std::get<rpc::Welcome>(*welcome->body).protocol_major, 3u);
  device.close();

  if (const json::Value* owner = ready.find("owner_token"); owner && owner->if_string()) {
    auto other = device_kit::DeviceSocket::connect(options);
    ASSERT_TRUE(std::holds_alternative<device_kit::DeviceSocket>(other))
        << std::get<std::string>(other);
    auto& owner_device = std::get<device_kit::DeviceSocket>(other);
    ASSERT_TRUE(owner_device.send(device_kit::hello("desktop-owner", *owner->if_string())));
    auto received = owner_device.receive();
    EXPECT_TRUE(std::holds_alternative<device_kit::Ended>(received));
  }

  // Pinned to another certificate, the device never gets that far.
  auto options_elsewhere = options;
  options_elsewhere.fingerprint = std::string(64, '0');
  EXPECT_TRUE(
      std::holds_alternative<std::string>(device_kit::DeviceSocket::connect(options_elsewhere)));

  agent->close_input();
  expect_clean_exit(*agent, 0);
}

}  // namespace
}  // namespace orbivel_e2e
