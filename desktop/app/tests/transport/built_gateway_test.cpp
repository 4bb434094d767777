// The relay gateway where the program's build setting puts it: the test runs in network and
// mount namespaces of its own, where the control plane's host name from the build setting is this
// machine (a hosts file of the test's) and the gateway stand-in listens on the setting's port,
// so the desktop dials exactly what it was built to dial. The test's authority is injected as the
// test build injects it; the compiled-in roots, in its place, refuse a certificate that the
// system's store accepts.
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url/parse.hpp>

#include "fake_relay_gateway/gateway.hpp"
#include "run.hpp"
#include "test_servers.hpp"
#include "transport/connect.hpp"

namespace orbivel_desktop::transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::Certificate;
using testing::make_certificate;
using testing::run;

struct BuiltGateway {
  std::string host;
  std::uint16_t port = 443;
};

BuiltGateway built_gateway() {
  BuiltGateway out;
  auto url = boost::urls::parse_absolute_uri(built_control_plane());
  if (!url) return out;
  out.host = std::string(url->encoded_host());
  if (url->has_port() && !url->port().empty()) out.port = url->port_number();
  return out;
}

// The folder of this run's files; the hosts file and the system store live there.
const fs::path& scratch() {
  static const fs::path folder = [] {
    fs::path made =
        fs::temp_directory_path() / ("orbivel-built-gateway-" + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return folder;
}

// A network of its own with only a loopback device, up, and a hosts file naming the built
// gateway's host as that loopback. Before any thread exists: a process that shares its
// file-system state with other threads cannot take a mount namespace of its own.
std::string isolate() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno) + " (the test needs root)";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount private: ") + std::strerror(errno);
  }
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool up = socket >= 0 && ::ioctl(socket, SIOCSIFFLAGS, &request) == 0;
  if (socket >= 0) ::close(socket);
  if (!up) return std::string("loopback up: ") + std::strerror(errno);

  const fs::path hosts = scratch() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << built_gateway().host << "\n";
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("hosts file: ") + std::strerror(errno);
  }
  return {};
}

// The gateway's answer to a device's websocket request with a ticket it never admitted.
asio::awaitable<std::string> refused_ticket(GatewayTls& tls) {
  const std::string request = "GET /relay/api/v1/connect HTTP/1.1\r\nHost: " + tls.authority() +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "x-orbivel-relay-ticket: never-issued\r\n\r\n";
  auto sent = co_await tls.write(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!sent) co_return sent.error().message;
  std::string head;
  std::uint8_t chunk[512];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto read = co_await tls.read_some(chunk);
    if (!read) break;
    head.append(reinterpret_cast<const char*>(chunk), *read);
  }
  co_return head.substr(0, head.find("\r\n"));
}

class BuiltGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gateway_.host.empty())
        << "the build setting names no host: " << built_control_plane();
    gateway_stand_in_.serve_devices(leaf_.cert_pem + root_.cert_pem, leaf_.key_pem, gateway_.port);
    ASSERT_EQ(gateway_stand_in_.device_port(), gateway_.port);
  }

  BuiltGateway gateway_ = built_gateway();
  Certificate root_ = make_certificate({.authority = true});
  Certificate leaf_ =
      make_certificate({.issuer = &root_, .alt_names = "DNS:" + built_gateway().host});
  orbivel_fakes::FakeRelayGateway gateway_stand_in_;
};

TEST_F(BuiltGatewayTest, TheBuildSettingsAddressWithTheInjectedAuthority) {
  // No address of its own: the build setting's, as in the program.
  auto tls = run(gateway_tls({"", root_.cert_pem}));
  ASSERT_TRUE(tls) << tls.error().message;
  const auto url = boost::urls::parse_absolute_uri(built_control_plane());
  EXPECT_EQ(tls->authority(), std::string(url->encoded_host_and_port()));
  EXPECT_EQ(run(refused_ticket(*tls)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(gateway_stand_in_.devices_refused(), 1u);
}

TEST_F(BuiltGatewayTest, ACertificateTheSystemStoreAcceptsIsRefused) {
  // The test's authority becomes the system's store, as OpenSSL finds it...
  const fs::path store = scratch() / "system-store.pem";
  std::ofstream(store) << root_.cert_pem;
  ::setenv("SSL_CERT_FILE", store.c_str(), 1);
  ::setenv("SSL_CERT_DIR", scratch().c_str(), 1);

  // ...which accepts the gateway's certificate at the built address...
  asio::io_context io;
  asio::ssl::context system(asio::ssl::context::tls_client);
  system.set_default_verify_paths();
  system.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, system);
  stream.set_verify_callback(asio::ssl::host_name_verification(gateway_.host));
  SSL_set_tlsext_host_name(stream.native_handle(), gateway_.host.c_str());
  asio::ip::tcp::resolver resolver(io);
  asio::connect(stream.next_layer(),
                resolver.resolve(gateway_.host, std::to_string(gateway_.port)));
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_FALSE(ec) << ec.message();

  // ...and the desktop, trusting only its compiled-in roots, refuses it there.
  EXPECT_EQ(run(gateway_tls({"", ""})).error().message, "Could not verify the Orbivel relay.");

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace orbivel_desktop::transport

int main(int argc, char** argv) {
  const std::string isolated = orbivel_desktop::transport::isolate();
  if (!isolated.empty()) {
    std::fprintf(stderr, "Could not isolate the test's network: %s\n", isolated.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(orbivel_desktop::transport::scratch(), ignored);
  return status;
}
