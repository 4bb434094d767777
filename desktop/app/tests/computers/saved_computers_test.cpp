// The input rules, the fingerprint check and the save, list and forget commands, with the
// certificate inspection scripted: which address it was asked for, with which pin, and what the
// computer there presents.
#include <gtest/gtest.h>

#include <map>

#include "computers/commands.hpp"
#include "fake_catalog/fake_catalog.hpp"
#include "fixtures.hpp"
#include "supervisor/records.hpp"
#include "support/encoding/uuid.hpp"

namespace computers = orbivel_desktop::computers;
using computers::testing::computer;
using computers::testing::Fixture;
namespace json = support::json;

namespace {

// Each function-local static generates its authority once per process, so repeated calls return
// the same certificate text. The tests rely on that when they compare stored, presented and pinned
// PEM strings.
const std::string& pem_one() {
  static const std::string pem =
      fake_catalog::make_test_authority({"127.0.0.1"}).server.certificate_pem;
  return pem;
}
// Comes from a separate test authority for the same host name, so it differs from pem_one() by the
// certificate alone and not by the address it covers.
const std::string& pem_two() {
  static const std::string pem =
      fake_catalog::make_test_authority({"127.0.0.1"}).server.certificate_pem;
  return pem;
}

// The computers on the "network": address -> presented certificate. A pin that does not match
// fails as a pinned TLS connection does.
struct Network {
  std::map<std::string, std::string> peers;
  // One entry per attempt, the address asked for and the pin given; an empty pin means that the
  // caller would accept whatever certificate appears.
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;

  computers::InspectCertificate inspect() {
    // The coroutine reaches `this` through the closure, so both the Network and the returned
    // callable must stay alive until the run is over.
    return [this](std::string address, std::optional<std::string> pin)
               -> boost::asio::awaitable<support::Result<std::string>> {
      // Recorded before the lookup, so refused and mispinned attempts count too. That is what lets
      // a test read an empty `calls` as proof that no connection was tried.
      calls.emplace_back(address, pin);
      auto peer = peers.find(address);
      if (peer == peers.end()) {
        co_return support::fail("test.failure", "Agent connection failed: refused");
      }
      // The pin is compared with the whole PEM text, not with a fingerprint. Without a pin, the
      // presented certificate is returned as it is.
      if (pin && *pin != peer->second) {
        co_return support::fail("test.failure", "Agent TLS connection failed: pin");
      }
      co_return peer->second;
    };
  }
};

// Leaves id, fingerprint and retrust at their defaults, which makes this a request for a new
// computer; tests then change just the field they are about.
computers::SaveRequest new_computer(std::string address = "studio.local:43100") {
  computers::SaveRequest r;
  r.name = "Studio";
  r.address = std::move(address);
  r.token = "token-1";
  return r;
}

// Goes through the list command instead of reading the index entry, so it also shows that each id
// has a readable record behind it. It dereferences without checks and expects an array of objects
// with string ids.
std::vector<std::string> listed_ids(Fixture& f) {
  auto listed = f.run(computers::list(f.state));
  std::vector<std::string> ids;
  for (const auto& item : *listed.value().if_array()) ids.push_back(*item.find("id")->if_string());
  return ids;
}

}  // namespace

// The limits are inclusive: 100, 256 and 1,024 bytes pass in the first row, and 101, 257 and 1,025
// fail further down. Each failing row breaks one rule and leaves the other two fields valid, so
// the sentence identifies the rule.
TEST(Validate, FirstBrokenRuleGivesItsSentence) {
  const std::string name_error = "Enter a computer name of up to 100 bytes.";
  const std::string address_error = "Enter an Agent host or IP address, with an optional port.";
  const std::string token_error = "Enter an Agent token of up to 1024 bytes.";
  // Two rows hide their bad character in UTF-8 bytes: c2 85 is the control character U+0085 and e2
  // 80 83 is the em space U+2003. The first literal is split before "b" because a hex escape would
  // otherwise take that letter as another digit.
  struct Case {
    std::string name, address, token, error;
  } cases[] = {
      {std::string(100, 'n'), std::string(256, 'h'), std::string(1024, 't'), ""},
      {"Studio", "10.0.0.2", "t", ""},
      {"Stüdio", "[::1]:43100", "t", ""},
      {std::string(101, 'n'), "h", "t", name_error},
      {"", "h", "t", name_error},
      {"a\tb", "h", "t", name_error},
      {"a\xc2\x85"
       "b",
       "h", "t", name_error},
      {"n", std::string(257, 'h'), "t", address_error},
      {"n", "", "t", address_error},
      {"n", "host/path", "t", address_error},
      {"n", "host?q", "t", address_error},
      {"n", "host#f", "t", address_error},
      {"n", "user@host", "t", address_error},
      {"n", "ho st", "t", address_error},
      {"n", "ho\xe2\x80\x83st", "t", address_error},
      {"n", "h", "", token_error},
      {"n", "h", std::string(1025, 't'), token_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " | " + c.address);
    auto valid = computers::validate(c.name, c.address, c.token);
    // Success is mapped to an empty string, so one comparison covers both the passing and the
    // failing rows.
    EXPECT_EQ(valid ? std::string() : valid.error().message, c.error);
  }
  // The em space at the front is trimmed like ASCII white space, while the two spaces inside the
  // name stay.
  EXPECT_EQ(computers::trim(" \t\xe2\x80\x83 Studio  A \n"), "Studio  A");
  EXPECT_EQ(computers::trim("   "), "");
}

TEST(VerifyFingerprint, NormalisesWhatTheUserTyped) {
  const std::string actual =
      orbivel_desktop::supervisor::certificate_fingerprint(pem_one()).value();
  std::string typed;
  // Puts a separator before every pair but the first: a bare colon, or a spaced one where i is a
  // multiple of 8. Digits 0123456789 become "01:23:45:67 : 89".
  for (std::size_t i = 0; i < actual.size(); i += 2) {
    if (i) typed += i % 8 ? ":" : " : ";
    typed += actual.substr(i, 2);
  }
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string invalid = "Enter the certificate fingerprint shown on the other computer.";
  const std::string mismatch =
      "The certificate fingerprint did not match. Check the computer and address before trying "
      "again.";
  // No fingerprint and a blank one both skip the check. The two invalid rows are one digit short,
  // and of the right length but ending in a letter that is not hexadecimal; neither gets as far as
  // the mismatch sentence.
  struct Case {
    std::string certificate;
    std::optional<std::string> fingerprint;
    std::string error;
  } cases[] = {
      {pem_one(), std::nullopt, ""},
      {pem_one(), " \t", ""},
      {pem_one(), typed, ""},
      {actual, actual, ""},  // a certificate saved as its bare fingerprint
      {pem_one(), actual.substr(1), invalid},
      {pem_one(), actual.substr(1) + "g", invalid},
      {pem_two(), actual, mismatch},
      {"no certificate here", actual, "Agent announced no TLS certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint.value_or("(none)"));
    auto verified = computers::verify_fingerprint(c.certificate, c.fingerprint);
    EXPECT_EQ(verified ? std::string() : verified.error().message, c.error);
  }
}

TEST(SaveComputer, NewComputerTrustsWhatItPresentsAndJoinsTheIndex) {
  Fixture f;
  Network net;
  net.peers["studio.local:43100"] = pem_one();
  // The Network matches addresses exactly, so the padded address finds its peer only if save trims
  // it before connecting.
  auto request = new_computer("  studio.local:43100 ");
  request.name = "  Studio ";
  auto saved = f.run(computers::save(f.state, net.inspect(), request));
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(*saved->find("name")->if_string(), "Studio");
  EXPECT_EQ(*saved->find("address")->if_string(), "studio.local:43100");
  ASSERT_EQ(net.calls.size(), 1u);
  EXPECT_FALSE(net.calls[0].second);  // no pin: trust on first use

  const std::string id = *saved->find("id")->if_string();
  EXPECT_TRUE(support::encoding::is_canonical_uuid(id));
  // Reads the vault entry directly, because the checks above cover only what save returned and not
  // what it stored.
  auto record = f.vault().read_text(id).value();
  auto stored = computers::decode_saved(record.value()).value();
  EXPECT_EQ(stored.cert_pem, pem_one());
  EXPECT_EQ(stored.token, "token-1");
  EXPECT_EQ(listed_ids(f), std::vector<std::string>{id});
}

// The four updates share one record, and each starts from what the one before it left behind, so
// their order matters.
TEST(SaveComputer, UpdatesKeepOrMoveThePin) {
  Fixture f;
  auto vault = f.vault();
  // Written straight to the vault, so no connection is recorded for the setup. "old.local" is not
  // among the peers below, so an update that tried to connect there would fail.
  auto existing = computer("c1", "old.local");
  existing.cert_pem = pem_one();
  existing.computer_id = "cid";
  existing.registration_epoch = "epoch";
  ASSERT_TRUE(vault.write(std::string("c1"), existing));
  ASSERT_TRUE(vault.write(computers::kIndexKey, std::vector<std::string>{"c1"}));
  Network net;
  net.peers["same.local"] = pem_one();
  net.peers["other.local"] = pem_two();

  // An empty token and a missing one both mean that the stored token is kept.
  auto update = [&](std::string address, bool retrust, std::optional<std::string> token) {
    computers::SaveRequest r;
    r.id = "c1";
    r.name = "Renamed";
    r.address = std::move(address);
    r.token = std::move(token);
    r.retrust = retrust;
    return f.run(computers::save(f.state, net.inspect(), r));
  };
  // Decodes the entry again on each call, so the checks see what is in the vault now and not a
  // copy from before the update.
  auto stored = [&] { return computers::decode_saved(*vault.read_text("c1").value()).value(); };

  // Same address, no retrust: no connection, the stored certificate and token stay.
  ASSERT_TRUE(update("old.local", false, ""));
  EXPECT_TRUE(net.calls.empty());
  EXPECT_EQ(stored().name, "Renamed");
  EXPECT_EQ(stored().token, "token-1");

  // Another address showing another certificate: the pin refuses it and nothing changes.
  auto moved = update("other.local", false, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "Agent TLS connection failed: pin");
  // The pin handed to the inspection is the stored certificate itself.
  EXPECT_EQ(net.calls.back().second, pem_one());
  EXPECT_EQ(stored().address, "old.local");

  // The same certificate elsewhere moves it.
  ASSERT_TRUE(update("same.local", false, "token-2"));
  EXPECT_EQ(stored().address, "same.local");
  EXPECT_EQ(stored().token, "token-2");

  // Retrust takes the new certificate and keeps the hosted link.
  ASSERT_TRUE(update("other.local", true, std::nullopt));
  // With retrust the inspection gets no pin, which is why the certificate refused earlier at this
  // same address is now accepted.
  EXPECT_FALSE(net.calls.back().second);
  EXPECT_EQ(stored().cert_pem, pem_two());
  EXPECT_EQ(stored().computer_id, "cid");
  EXPECT_EQ(stored().registration_epoch, "epoch");
  // Three successful updates have not added the id to the index a second time.
  EXPECT_EQ(listed_ids(f), std::vector<std::string>{"c1"});
}

TEST(SaveComputer, RefusalsLeaveTheVaultUnchanged) {
  struct Case {
    std::string label;
    // Runs after the default peer and request are in place, so a row can alter the vault, the
    // request or the network.
    std::function<void(Fixture&, computers::SaveRequest&, Network&)> arrange;
    std::string error;
    bool connects;
  } cases[] = {
      {"unknown id", [](Fixture&, computers::SaveRequest& r, Network&) { r.id = "nope"; },
       "Computer no longer exists.", false},
      {"empty id", [](Fixture&, computers::SaveRequest& r, Network&) { r.id = ""; },
       "Computer no longer exists.", false},
      {"25th computer",
       [](Fixture& f, computers::SaveRequest& r, Network&) {
         // Fills the index with c0 to c23, exactly the limit, so the new computer would be number
         // 25.
         auto vault = f.vault();
         std::vector<std::string> index;
         for (int i = 0; i < 24; ++i) {
           index.push_back("c" + std::to_string(i));
           (void)vault.write(index.back(), computer(index.back()));
         }
         (void)vault.write(computers::kIndexKey, index);
         r.name = "";  // the limit is checked before anything else
       },
       "You can save up to 24 computers.", false},
      {"no token", [](Fixture&, computers::SaveRequest& r, Network&) { r.token.reset(); },
       "Enter an Agent token of up to 1024 bytes.", false},
      {"unreachable",
       [](Fixture&, computers::SaveRequest& r, Network&) { r.address = "down.local"; },
       "Agent connection failed: refused", true},
      {"wrong fingerprint",
       [](Fixture&, computers::SaveRequest& r, Network&) { r.fingerprint = std::string(64, '0'); },
       "The certificate fingerprint did not match. Check the computer and address before "
       "trying again.",
       true},
      {"too large for the store",
       [](Fixture&, computers::SaveRequest& r, Network& net) {
         // The token and the added newlines come to 2,524 bytes before the rest of the record is
         // counted, while a vault entry holds at most 2,500.
         r.token = std::string(1024, 't');
         net.peers["studio.local:43100"] += std::string(1500, '\n');
       },
       "Computer credentials are too large for the system credential store.", true},
      {"signed out",
       [](Fixture& f, computers::SaveRequest&, Network&) {
         (void)orbivel_desktop::account::clear(*f.store);
       },
       "Sign in to Orbivel first.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    Network net;
    net.peers["studio.local:43100"] = pem_one();
    auto request = new_computer();
    c.arrange(f, request, net);
    // Counted after arrange, because some rows write to the store themselves; only writes made by
    // the save may change the number.
    const std::size_t writes = f.store->writes();
    auto saved = f.run(computers::save(f.state, net.inspect(), request));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, c.error);
    // Tells refusals made before any connection from those that need the presented certificate or
    // a failed attempt first.
    EXPECT_EQ(net.calls.empty(), !c.connects);
    EXPECT_EQ(f.store->writes(), writes);
  }
}

TEST(SaveComputer, AFailedIndexWriteTakesTheNewRecordBack) {
  Fixture f;
  Network net;
  net.peers["studio.local:43100"] = pem_one();
  // Records fit, the index does not: the second write of the save fails.
  auto vault = f.vault();
  // There are 23 ids, so the limit of 24 computers still lets the save through and only the size
  // of the index stops it. The new id, a 36-character UUID, adds 39 bytes with its quotes and
  // comma.
  std::vector<std::string> index;
  // The last two characters keep the ids distinct: i = 0 ends in "a0" and i = 22 in "c2".
  for (int i = 0; i < 23; ++i) {
    // 23 ids of 105 bytes fill 2,484 bytes of index; one more id passes the limit.
    index.push_back(std::string(103, 'c') + static_cast<char>('a' + i / 10) +
                    static_cast<char>('0' + i % 10));
    ASSERT_TRUE(vault.write(index.back(), computer(index.back())));
  }
  ASSERT_TRUE(vault.write(computers::kIndexKey, index));
  auto saved = f.run(computers::save(f.state, net.inspect(), new_computer()));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Computer record exceeds the system credential store limit.");
  // The record was written, then taken back.
  ASSERT_EQ(f.recording->written.size(), 1u);
  // The same entry that was written is removed, so no record remains that the index does not name.
  EXPECT_EQ(f.recording->removed, f.recording->written);
  EXPECT_FALSE(f.store->secret({"orbivel-computers-production", f.recording->written[0]}));
  auto listed = f.vault().read<std::vector<std::string>>(computers::kIndexKey).value();
  EXPECT_EQ(*listed, index);
}

TEST(ForgetComputer, RemovesRecordHintsAndIndexPosition) {
  Fixture f;
  auto vault = f.vault();
  // The entry in the middle is the one forgotten later, which shows that its neighbours keep their
  // order.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(vault.write(std::string(id), computer(id)));
  ASSERT_TRUE(vault.write(computers::kIndexKey, std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(
      vault.write_text(computers::routes_key("b"), R"({"fingerprint":"f","addresses":[]})"));

  ASSERT_TRUE(f.run(computers::forget(f.state, "b")));
  EXPECT_EQ(listed_ids(f), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(vault.read_text("b").value());
  EXPECT_FALSE(vault.read_text(computers::routes_key("b")).value());

  // Forgetting is not idempotent: an id that is already gone is an error, and so is an empty one.
  for (const char* id : {"b", ""}) {
    auto again = f.run(computers::forget(f.state, id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Computer no longer exists.");
  }
}
