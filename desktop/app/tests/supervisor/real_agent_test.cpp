// The records and readers against the real agent program on a temporary data directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "supervisor/discovery.hpp"
#include "supervisor/readers.hpp"
#include "support/async/testing/run.hpp"
#include "support/async/timeout.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/net/socket_address.hpp"
#include "testing/process_fixture.hpp"

namespace orbivel_desktop::supervisor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s;  // a first start makes the identity and the database

// XDG_DATA_HOME and HOME both name the test's own directory, so each test starts without an
// identity or a database from an earlier one.
host::Environment agent_environment(const testing::TempDir& base) {
  host::Environment env = {{"XDG_DATA_HOME", base.path().string()},
                           {"HOME", base.path().string()},
                           {"PATH", "/usr/bin:/bin"}};
  // A sanitized build of the program reports the way the test run asked for.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // getenv gives null for an unset variable, so an option the test run did not set is left out
    // and not passed on as empty text.
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }
  return env;
}

// The SHA-256 of the certificate a TLS server presents at `address` (no verification).
std::string served_fingerprint(const std::string& address) {
  // Failures come back as plain words. None of them can equal a 64-digit fingerprint, so the
  // caller's comparison fails and prints the reason.
  auto parsed = support::net::parse_socket_address(address);
  // The code below fills a sockaddr_in, which holds four address bytes, so IPv6 stops here.
  if (!parsed || parsed->is_v6()) return "unparsable address";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(parsed->port);
  // The address bytes are already in network order and are copied unchanged, while the port is a
  // host number and needs htons.
  std::memcpy(&target.sin_addr, parsed->address.data(), 4);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, so this function closes
  // it itself.
  SSL_set_fd(ssl.get(), fd);
  std::string out = "handshake failed";
  if (SSL_connect(ssl.get()) == 1) {
    // The get1 form adds a reference, which X509_free gives back below.
    X509* certificate = SSL_get1_peer_certificate(ssl.get());
    unsigned char* der = nullptr;
    // With a null `der`, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. The digest
    // covers these DER bytes, not the PEM text.
    const int length = i2d_X509(certificate, &der);
    if (length > 0) {
      auto digest = support::encoding::sha256(
          support::encoding::ByteView(der, static_cast<std::size_t>(length)));
      out =
          support::encoding::hex_encode(support::encoding::ByteView(digest.data(), digest.size()));
    }
    OPENSSL_free(der);
    X509_free(certificate);
    SSL_shutdown(ssl.get());
  }
  ::close(fd);
  return out;
}

TEST(RealAgentTest, PathsQueryReadsTheAgentsRecord) {
  testing::TempDir base;
  PathsQuerySettings settings;
  settings.environment = agent_environment(base);
  asio::io_context io;
  auto record = support::async::testing::run(io, query_paths(ORBIVEL_EXECUTABLE, settings));
  ASSERT_TRUE(record) << record.error().chain();
  // The expected path is XDG_DATA_HOME plus orbivel/production. The usual default under HOME,
  // .local/share, would give a different one.
  EXPECT_EQ(record->data_dir, (base.path() / "orbivel" / "production").string());
  EXPECT_TRUE(record->local_reuse);
}

TEST(RealAgentTest, ManagedServeBecomesAVerifiedConnection) {
  testing::TempDir base;
  host::SpawnOptions options;
  options.program = ORBIVEL_EXECUTABLE;
  // Port 0 lets the system choose a free port, so the real address is known only from the
  // readiness record.
  options.args = {"serve", "--managed", "--addr", "127.0.0.1:0"};
  options.environment = agent_environment(base);
  options.standard_input = host::Stream::pipe;
  options.standard_output = host::Stream::pipe;
  options.standard_error = host::Stream::pipe;
  options.new_process_group = true;
  auto child = host::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().chain();
  // Held outside the coroutine because the shutdown line at the end goes through it.
  auto input = child->take_stdin();

  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    auto receivers = start_output_readers(co_await asio::this_coro::executor, child->take_stdout(),
                                          child->take_stderr());
    auto ready =
        co_await support::async::with_timeout(wait_for_readiness(receivers, *child), kStartLimit);
    // gtest's ASSERT macros use a plain `return`, which a coroutine does not allow, so each check
    // is an EXPECT followed by co_return.
    EXPECT_TRUE(ready);
    if (!ready) co_return;
    // The outer result tells whether the time limit was kept, the inner one whether readiness
    // came, and `**ready` is the record.
    EXPECT_TRUE(*ready) << ready->error().chain();
    if (!*ready) co_return;
    // Copied now, because the record is moved into connection_from_ready below.
    const std::string database = (*ready)->database_path;
    EXPECT_EQ((*ready)->event, "ready");
    auto connection = connection_from_ready(std::move(**ready));
    EXPECT_TRUE(connection) << connection.error().chain();
    if (!connection) co_return;
    // Compares the announced fingerprint with the certificate really presented. The handshake
    // blocks this thread, which is harmless as the agent runs in its own process.
    EXPECT_EQ(served_fingerprint(connection->address), connection->fingerprint);
    EXPECT_EQ(connection->fingerprint.size(), 64u);
    // The runtime record names the same agent, so the pinned address is confirmed.
    auto address = local_transport_address(database, connection->fingerprint, "fallback:1");
    EXPECT_TRUE(address) << address.error().chain();
    // "fallback:1" differs from the connection's address, so equality here shows that the fallback
    // was not used.
    if (address) {
      EXPECT_EQ(*address, connection->address);
    }

    const std::string shutdown = "{\"version\":2,\"event\":\"shutdown\"}\n";
    EXPECT_EQ(::write(input.get(), shutdown.data(), shutdown.size()),
              static_cast<ssize_t>(shutdown.size()));
    // Three things must hold: the wait kept its limit, it gave no error, and the agent ended
    // successfully.
    auto exit = co_await support::async::with_timeout(child->async_wait(), kStartLimit);
    EXPECT_TRUE(exit && *exit && (*exit)->success());
  };
  support::async::testing::run(io, body());
}

}  // namespace
}  // namespace orbivel_desktop::supervisor
