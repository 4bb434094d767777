#include "transport/address.hpp"

#include <gtest/gtest.h>

#include "test_servers.hpp"

namespace orbivel_desktop::transport {
namespace {

TEST(AgentAddress, ParsesHostsPortsAndRefusals) {
  struct Case {
    std::string_view address;
    std::string_view host_or_error;
    std::uint16_t port = 0;
  };
  const std::string_view enter = "Enter an agent host and optional port";
  const std::string_view invalid = "Invalid agent address. Enter a host and optional port.";
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", 43100},
      {"  192.168.1.20:5000 ", "192.168.1.20", 5000},
      {"[::1]:43100", "::1", 43100},
      {"Agent.Example:8443", "agent.example", 8443},
      {"agent.example:443", "agent.example", 443},  // an explicit 443 is kept
      {"agent.example:", "agent.example", 43100},
      {"host:0", "Agent port must be between 1 and 65535"},
      {"host:70000", invalid},
      {"host:12ab", invalid},
      {"wss://host", enter},
      {"host/path", enter},
      {"user@host", enter},
      {"ho st", enter},
      {"host\xC2\xA0", enter},  // a no-break space
      {"   ", enter},
      {"", enter},
      {":43100", "Missing agent host"},
      {"[::1", invalid},
      {"h\xC3\xA9te", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    auto parsed = endpoint(c.address);
    if (c.port == 0) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, c.host_or_error);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().chain();
      EXPECT_EQ(parsed->host, c.host_or_error);
      EXPECT_EQ(parsed->port, c.port);
    }
  }
  EXPECT_EQ(endpoint("[::1]:9")->authority(), "[::1]:9");
}

TEST(AgentPin, FingerprintAndPemAreOnePinAndOtherFormsFail) {
  const auto certificate = testing::make_certificate();
  EXPECT_EQ(*trust_fingerprint(certificate.cert_pem), certificate.fingerprint);
  EXPECT_EQ(*trust_fingerprint(certificate.fingerprint), certificate.fingerprint);
  std::string upper = certificate.fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, std::string(""), std::string("ab:cd")}) {
    auto pin = trust_fingerprint(bad);
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().message, "Agent announced no TLS certificate");
  }
}

TEST(AgentPin, PemFormHasNoEmptyLineWhenBase64FillsItsLastLine) {
  // 48 bytes are 64 base64 characters: exactly one full line.
  const std::vector<std::uint8_t> der(48, 0x30);
  const std::string pem = der_to_pem(der);
  EXPECT_EQ(pem.find("\n\n"), std::string::npos);
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), 3);
}

TEST(AttachmentChecks, RefuseWhatWouldChangeTheRequest) {
  struct Case {
    std::string_view method;
    std::string_view path;
    Headers headers;
    std::string_view token;
    std::string_view error;  // empty: accepted
  };
  const std::string_view request = "Invalid attachment request";
  const std::string_view headers = "Invalid attachment request headers";
  const std::string_view identity = "Invalid attachment identity";
  const Case cases[] = {
      {"GET", "/v1/sessions/s/attachments/a", {{"Content-Type", "image/png"}}, "t", ""},
      {"DELETE", "/v1/sessions/s?x=1", {{"X-Custom", "a\tb"}}, "t", ""},
      {"get", "/v1/sessions/s", {}, "t", request},
      {"PATCH", "/v1/sessions/s", {}, "t", request},
      {"HEAD", "/v1/sessions/s", {}, "t", request},
      {"GET", "/v1/session/x", {}, "t", request},
      {"GET", "/v1/sessions/a b", {}, "t", request},
      {"GET", "/v1/sessions/../owner", {}, "t", request},
      {"GET", "/v1/sessions/%2E%2e/owner", {}, "t", request},
      {"GET", "/v1/sessions/s/\x7F", {}, "t", request},
      {"GET", "/v1/sessions/s", {{"Content-Length", "5"}}, "t", headers},
      {"GET", "/v1/sessions/s", {{"transfer-encoding", "chunked"}}, "t", headers},
      {"GET", "/v1/sessions/s", {{"Host", "x"}}, "t", headers},
      {"GET", "/v1/sessions/s", {{"Authorization", "x"}}, "t", headers},
      {"GET", "/v1/sessions/s", {{"Bad Name", "x"}}, "t", headers},
      {"GET", "/v1/sessions/s", {{"X-Ok", std::string("a\0b", 3)}}, "t", headers},
      {"GET", "/v1/sessions/s", {{"X-Ok", "a\r\nX: y"}}, "t", headers},
      {"GET", "/v1/sessions/s", {}, "t\r\nX: y", identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    auto checked = check_attachment_request({c.method, c.path, &c.headers, c.token, "d"});
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().chain();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(AttachmentChecks, RelayAcceptsOnlyTheGrantsIdentityAndTwoHeaders) {
  const std::string grant = "0b5e0f6c-2a44-4d7e-9f65-3b7d1d3c2a10";
  const std::string device = "g/" + grant + "/dev";
  const std::string token = "qzg2." + grant + ".secret";
  const Headers allowed = {{"Content-Type", "a"}, {"idempotency-key", "k"}};
  const Headers other = {{"X-Other", "a"}};
  const Headers empty_name = {{"", "a"}};
  EXPECT_TRUE(check_relay_attachment({"PUT", "/v1/sessions/s", &allowed, token, device}, grant));
  for (const auto& [headers, tok, dev] :
       {std::tuple{&other, token, device}, std::tuple{&empty_name, token, device},
        std::tuple{&allowed, std::string("qzg2.other.secret"), device},
        std::tuple{&allowed, token, std::string("g/other/dev")}}) {
    auto checked = check_relay_attachment({"PUT", "/v1/sessions/s", headers, tok, dev}, grant);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "Invalid relay attachment identity or headers.");
  }
  EXPECT_TRUE(valid_relay_ticket(""));
  EXPECT_TRUE(valid_relay_ticket("ab\tcd"));
  EXPECT_FALSE(valid_relay_ticket("ab\ncd"));
  EXPECT_FALSE(valid_relay_ticket("ab\x7F"));
}

}  // namespace
}  // namespace orbivel_desktop::transport
