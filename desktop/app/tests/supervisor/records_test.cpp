/*
 * Checks how the agent's JSON lines become records and how a readiness record becomes a
 * connection, without starting a process. Most readiness cases take the same valid record, change
 * a field or two, write it out as text and send it through parse_ready_record and then
 * connection_from_ready. The parser answers a wrong shape with one fixed message, while the second
 * step looks at the values and has separate messages, so the tests compare message text to see
 * which check stopped a record. The remaining tests hand text directly to the fingerprint function
 * and to the parsers of the paths and error records.
 */
#include "supervisor/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/json/write.hpp"
#include "test_certificates.hpp"

namespace orbivel_desktop::supervisor {
namespace {

namespace json = support::json;
using testing::kAgentCertificate;
using testing::kAgentFingerprint;

// Sixty-four lower-case characters are the accepted form; the table below shows 63 of them, or 64
// upper-case ones, being refused.
const std::string kOwnerToken(64, 'a');

// A readiness record as the agent writes it, owner token and local address included.
json::Value ready_value() {
  // The fields agree with each other: the database lies inside data_dir, the addresses share port
  // 43100, and the fingerprint belongs to cert_pem. A change to one field therefore breaks a known
  // agreement. Keep this when editing a value, or unrelated cases start to fail with another
  // message.
  json::Value v;
  v["version"] = 2;
  v["event"] = "ready";
  v["configuration"] = "production";
  v["environment"] = "production";
  v["data_dir"] = "/home/u/.local/share/orbivel/production";
  v["database_path"] = "/home/u/.local/share/orbivel/production/orbivel.sqlite3";
  v["local_addr"] = "127.0.0.1:43100";
  v["listen_addr"] = "0.0.0.0:43100";
  v["lan_addresses"] = json::Array{"192.168.1.20:43100"};
  v["persistent_identity"] = true;
  v["owner_token"] = kOwnerToken;
  v["addr"] = "127.0.0.1:43100";
  v["cert_pem"] = std::string(kAgentCertificate);
  v["fingerprint"] = std::string(kAgentFingerprint);
  v["token"] = "local-token";
  return v;
}

std::string text_of(const json::Value& v) {
  return json::to_text(v) + "\n";
}

// For cases whose record must decode. A refusal is counted as a failure with the text shown, and
// an empty record is returned so that the caller does not dereference a missing result.
ReadyRecord record_of(const json::Value& v) {
  auto record = parse_ready_record(text_of(v));
  EXPECT_TRUE(record) << text_of(v);
  return record ? *record : ReadyRecord{};
}

TEST(ReadyRecordTest, DecodesTheAgentsLineStrictly) {
  auto full = record_of(ready_value());
  EXPECT_EQ(full.addr, "127.0.0.1:43100");
  EXPECT_EQ(full.lan_addresses, std::vector<std::string>{"192.168.1.20:43100"});
  EXPECT_EQ(full.owner_token, kOwnerToken);

  // Three variations that must not be refused: an additional `pid`, a CRLF line end instead of LF,
  // and null for local_addr. The null is a matter of the field, since null for lan_addresses is
  // refused further down.
  auto with_pid = ready_value();
  with_pid["pid"] = 4242;
  EXPECT_TRUE(parse_ready_record(text_of(with_pid)));
  EXPECT_TRUE(parse_ready_record(json::to_text(ready_value()) + "\r\n"));
  auto with_null_local = ready_value();
  with_null_local["local_addr"] = nullptr;
  EXPECT_TRUE(parse_ready_record(text_of(with_null_local)));

  const std::string invalid = "Agent readiness protocol record was invalid";
  std::string body = json::to_text(ready_value());
  // Looks at the message as well as the refusal, so a line that is turned down with different
  // words fails the check too.
  auto refused = [&](std::string line) {
    auto r = parse_ready_record(line);
    return !r && r.error().message == invalid;
  };
  EXPECT_TRUE(refused(body + "x"));
  // substr(1) drops the opening brace, so the new text supplies the brace and a first version.
  // Both versions say 2, which shows that the repetition itself is refused and not a conflict
  // between values.
  EXPECT_TRUE(refused("{\"version\":2," + body.substr(1)));  // version twice
  auto lan_null = ready_value();
  lan_null["lan_addresses"] = nullptr;
  EXPECT_TRUE(refused(text_of(lan_null)));
  auto identity_text = ready_value();
  identity_text["persistent_identity"] = "yes";
  EXPECT_TRUE(refused(text_of(identity_text)));
  auto version_large = ready_value();
  // 2^33 is 8589934592, which does not fit in 32 bits. Its low 32 bits are all zero, so a silent
  // cut would turn it into version 0 and hide the real value.
  version_large["version"] = std::uint64_t{1} << 33;
  EXPECT_TRUE(refused(text_of(version_large)));
  auto no_token = ready_value();
  no_token.if_object()->erase("token");
  EXPECT_TRUE(refused(text_of(no_token)));
  // Valid JSON with plausible values, but an array where an object is needed.
  EXPECT_TRUE(refused("[2,\"ready\"]\n"));
  EXPECT_TRUE(refused("{\"version\":2,\"event\":\"\xff\"}\n"));
  EXPECT_TRUE(refused(""));
}

TEST(ReadyRecordTest, MinimalRecordGivesAPlainConnection) {
  auto v = ready_value();
  // These five fields may be absent. Each absence shows up below as an empty list, false or an
  // empty optional, and not as an error.
  for (auto key :
       {"lan_addresses", "persistent_identity", "local_addr", "listen_addr", "owner_token"}) {
    v.if_object()->erase(key);
  }
  // A LAN address is accepted here because the owner token was erased. With the token present the
  // same kind of address is refused, as the row "owner on LAN" shows.
  v["addr"] = "10.0.0.5:43100";
  auto connection = connection_from_ready(record_of(v));
  ASSERT_TRUE(connection) << connection.error().chain();
  EXPECT_EQ(connection->address, "10.0.0.5:43100");
  EXPECT_TRUE(connection->lan_addresses.empty());
  EXPECT_FALSE(connection->persistent_identity);
  EXPECT_FALSE(connection->listen_address);
  EXPECT_FALSE(connection->owner);
  EXPECT_EQ(connection->fingerprint, kAgentFingerprint);
  EXPECT_EQ(connection->token, "local-token");
}

// The events "ready" and "attached" must give equal connections, so nothing in the connection
// tells which of the two the agent announced.
TEST(ReadyRecordTest, FullRecordCarriesEverythingThrough) {
  auto attached = ready_value();
  attached["event"] = "attached";
  auto ready = connection_from_ready(record_of(ready_value()));
  auto again = connection_from_ready(record_of(attached));
  ASSERT_TRUE(ready) << ready.error().chain();
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*ready, *again);
  EXPECT_EQ(ready->address, "127.0.0.1:43100");
  EXPECT_EQ(ready->listen_address, "0.0.0.0:43100");
  EXPECT_EQ(ready->owner, OwnerCredential{kOwnerToken});
  EXPECT_TRUE(ready->persistent_identity);
  EXPECT_EQ(ready->cert_pem, kAgentCertificate);
}

// One row of the table: `change` edits a fresh valid record, and `message` is the exact error
// expected. `address` is compared only in accepted rows that set it, and its default lets the
// other rows leave it out.
struct Case {
  const char* name;
  std::function<void(json::Value&)> change;
  const char* message;  // nullptr: accepted
  const char* address = nullptr;
};

// Every message of the decoding and of the ten checks, in one table.
TEST(ReadyRecordTest, ConnectionChecksInOrder) {
  // The helpers return functions that hold copies of the value, because the arguments are gone by
  // the time the loop calls them.
  auto set = [](const char* key, json::Value value) {
    return [key, value](json::Value& v) { v[key] = value; };
  };
  auto erase = [](const char* key) { return [key](json::Value& v) { v.if_object()->erase(key); }; };
  // Applies `a` and then `b`, for rows where one edit would break a second rule. With data_dir
  // "data" and database_path "data/db" the database is still inside its directory, so only the
  // relative path is left to refuse.
  auto both = [](std::function<void(json::Value&)> a, std::function<void(json::Value&)> b) {
    return [a, b](json::Value& v) {
      a(v);
      b(v);
    };
  };
  const char* unsupported = "Agent readiness protocol version or event was unsupported";
  const char* configuration = "The bundled Agent and Desktop build configurations do not match";
  const char* storage = "Agent readiness storage paths were invalid";
  const char* owner = "Agent owner control must use private loopback credentials.";
  const char* local_mismatch = "Agent local connection address did not match its listener";
  const char* lan_unreachable = "Agent LAN address was not reachable";
  const char* unreachable = "Agent readiness protocol address was not reachable";
  const Case cases[] = {
      {"undecodable", set("lan_addresses", nullptr), "Agent readiness protocol record was invalid"},
      {"version 1", set("version", 1), unsupported},
      {"version 3", set("version", 3), unsupported},
      {"event paths", set("event", "paths"), unsupported},
      {"event Ready", set("event", "Ready"), unsupported},
      {"configuration", set("configuration", "development"), configuration},
      {"environment", set("environment", "staging"), configuration},
      {"database outside", set("database_path", "/tmp/orbivel.sqlite3"), storage},
      {"relative data dir", both(set("data_dir", "data"), set("database_path", "data/db")),
       storage},
      {"database is root", set("database_path", "/"), storage},
      {"trailing separator", set("data_dir", "/home/u/.local/share/orbivel/production/"), nullptr},
      {"inner dot and repeated separator",
       set("database_path", "/home/u/.local//share/./orbivel/production/orbivel.sqlite3"), nullptr},
      {"empty token", set("token", ""), "Agent readiness credential was empty"},
      {"host name", set("addr", "localhost:43100"), "Agent readiness protocol address was invalid"},
      {"unspecified", both(erase("owner_token"), set("addr", "0.0.0.0:43100")), unreachable},
      {"port 0", set("addr", "127.0.0.1:0"), unreachable},
      {"owner on LAN", set("addr", "192.168.1.20:43100"), owner},
      {"owner upper case", set("owner_token", std::string(64, 'A')), owner},
      {"owner 63", set("owner_token", std::string(63, 'a')), owner},
      {"local unparsable", set("local_addr", "::1:43100"),
       "Agent local connection address was invalid"},
      {"local other port", set("local_addr", "127.0.0.1:43101"), local_mismatch},
      {"local unspecified", set("local_addr", "0.0.0.0:43100"), local_mismatch},
      {"local on LAN with owner", set("local_addr", "192.168.1.20:43100"), local_mismatch},
      {"local on LAN without owner",
       both(erase("owner_token"), set("local_addr", "192.168.1.20:43100")), nullptr,
       "192.168.1.20:43100"},
      {"local IPv6 loopback", set("local_addr", "[0:0::1]:43100"), nullptr, "[::1]:43100"},
      {"LAN loopback", set("lan_addresses", json::Array{"127.0.0.1:43100"}), lan_unreachable},
      {"LAN port 0", set("lan_addresses", json::Array{"10.1.1.1:0"}), lan_unreachable},
      {"LAN IPv6 without brackets", set("lan_addresses", json::Array{"fe80::1:43100"}),
       "Agent LAN address was invalid"},
      {"LAN link-local", set("lan_addresses", json::Array{"[fe80::1]:43100", "10.1.1.1:1"}),
       nullptr},
      {"LAN first failure decides", set("lan_addresses", json::Array{"[::1]:43100", "bad"}),
       lan_unreachable},
      {"no certificate", set("cert_pem", std::string(testing::kAgentKey)),
       "Agent readiness protocol certificate was invalid"},
      {"malformed certificate",
       set("cert_pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"),
       "Agent readiness protocol certificate was invalid"},
      {"upper-case claim",
       set("fingerprint", "008BB002F43BE0B05D83C6C22B2051B6D5B5537D6EDDB5618718AC113F75056F"),
       "Agent readiness protocol certificate fingerprint did not match"},
      {"other certificate", set("cert_pem", std::string(testing::kOtherCertificate)),
       "Agent readiness protocol certificate fingerprint did not match"},
      {"key before certificate",
       set("cert_pem", std::string(testing::kAgentKey) + std::string(kAgentCertificate)), nullptr},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so an edit cannot reach the next one.
    auto v = ready_value();
    c.change(v);
    auto record = parse_ready_record(text_of(v));
    // A parse error is repacked as a failed connection, which lets a row stop at either step and
    // be checked in the same way.
    auto connection =
        record ? connection_from_ready(std::move(*record))
               : support::Result<AgentConnection>(support::unexpected(std::move(record).error()));
    // The ASSERTs end the whole test at the first row with the wrong outcome, since the following
    // line would read an error or a value that is not there. A wrong text is only counted, and the
    // loop goes on.
    if (c.message) {
      ASSERT_FALSE(connection) << c.name;
      EXPECT_EQ(connection.error().message, c.message) << c.name;
    } else {
      ASSERT_TRUE(connection) << c.name << ": " << connection.error().chain();
      if (c.address) {
        EXPECT_EQ(connection->address, c.address) << c.name;
      }
    }
  }
}

TEST(CertificateFingerprintTest, FirstCertificateBlockCounts) {
  // The other certificate stands first, so its fingerprint is expected although the agent's
  // certificate follows in the same text.
  const std::string two = std::string(testing::kOtherCertificate) + std::string(kAgentCertificate);
  EXPECT_EQ(*certificate_fingerprint(two), testing::kOtherFingerprint);
  // A private key block in front is passed over; it does not count as the first certificate.
  EXPECT_EQ(*certificate_fingerprint(std::string(testing::kAgentKey) + two),
            testing::kOtherFingerprint);
  auto none = certificate_fingerprint(testing::kAgentKey);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Agent announced no TLS certificate");
  EXPECT_EQ(certificate_fingerprint("").error().message, "Agent announced no TLS certificate");
  // The begin marker is there but the end marker is missing. That is a damaged certificate and not
  // an absent one, so the message has to differ from the one above.
  auto broken = certificate_fingerprint("-----BEGIN CERTIFICATE-----\nAAAA\n");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message, "Agent announced no TLS certificate");
}

TEST(OtherRecordsTest, PathsAndErrorRecordsDecode) {
  auto paths = parse_paths_record(
      R"({"version":2,"event":"paths","configuration":"production","environment":"production","data_dir":"/d","local_reuse":true})"
      "\n");
  ASSERT_TRUE(paths) << paths.error().chain();
  EXPECT_TRUE(paths->local_reuse);
  // The record has no local_fingerprint, which leaves the optional empty and does not refuse the
  // line.
  EXPECT_FALSE(paths->local_fingerprint);
  // Version and event alone are not enough for a paths record.
  EXPECT_FALSE(parse_paths_record(R"({"version":2,"event":"paths"})"));

  // This line has no newline at its end and is still read. `diagnostic` is kept as a JSON value of
  // its own, here an array.
  auto error = parse_error_record(
      R"({"code":"x","diagnostic":[1],"event":"error","message":"m","version":2})");
  ASSERT_TRUE(error) << error.error().chain();
  EXPECT_TRUE(error->diagnostic->is_array());
  // A number in `code` is refused; the accepted record above has text there.
  EXPECT_FALSE(parse_error_record(R"({"code":1,"event":"error","message":"m","version":2})"));
}

}  // namespace
}  // namespace orbivel_desktop::supervisor
