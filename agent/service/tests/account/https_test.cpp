#include <gtest/gtest.h>

#include "account/http_client.hpp"
#include "fake_control_plane/control_plane.hpp"
#include "identity/identity.hpp"
#include "net/tls.hpp"
#include "support/async/testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace orbivel_agent::account {
namespace {

// A control plane on https with a certificate for 127.0.0.1 only, made at run time.
class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest()
      : identity(identity::Identity::load_or_create(dir / "identity.json", {"127.0.0.1"}).value()),
        control_plane(net::tls::server_tls_config(identity.cert_pem, identity.key_pem).value()) {}

  support::Expected<HttpReply, Error> post(const std::string& url, HttpLimits limits) {
    boost::asio::io_context io;
    return support::async::testing::run(io, post_json(url, std::nullopt, "{}", limits));
  }

  orbivel_agent::testing::TempDir dir;
  identity::Identity identity;
  orbivel_fakes::FakeControlPlane control_plane;
};

TEST_F(HttpsTest, TheServerMustProveItsNameToATrustedAuthority) {
  const std::string url = control_plane.base_url() + "/api/v1/agent/relay";
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:"));
  control_plane.script("/api/v1/agent/relay", {200, R"({"ok":true})"});
  HttpLimits trusting;
  trusting.tls = net::tls::client_tls_config(identity.cert_pem).value();
  auto reply = post(url, trusting);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, R"({"ok":true})");

  // The same server under a name its certificate does not carry.
  std::string by_name = url;
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  auto wrong_name = post(by_name, trusting);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().code, net::kHttpUnavailable);

  // Without the test authority, the system's anchors do not know this certificate.
  auto untrusted = post(url, HttpLimits{});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code, net::kHttpUnavailable);

  // Plain http is for loopback stand-ins only.
  auto plain = post("http://192.0.2.1/control-plane/api/v1/agent/sync", HttpLimits{});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "only https addresses are allowed");
}

}  // namespace
}  // namespace orbivel_agent::account
