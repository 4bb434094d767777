// Relay admission: the shared case table (the same one the WebAssembly build runs), the signer
// against RFC 8032 and OpenSSL, the proof against the agent's own verification, and the hello
// rewrite.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "agent_protocol_core/framing.hpp"
#include "ed25519_sign.hpp"
#include "libclient/boundary.hpp"
#include "libclient/relay.hpp"
#include "relay_grants/ed25519.hpp"
#include "relay_grants/grant_key.hpp"
#include "relay_grants/proof.hpp"
#include "support/encoding/hex.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace relay = libclient::relay;
namespace json = support::json;
namespace rpc = agent_protocol_contracts::rpc;
using support::encoding::hex_decode;
using support::encoding::hex_encode;
using support::encoding::Uuid;

namespace {

// This is also the seed of the first RFC 8032 vector below, used again as the last part of
// credential(). The 64 hex digits stand for 32 bytes.
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kGrant = "5b0c7a1e-3f2d-4c8b-9a6e-1d2f3a4b5c6d";
constexpr std::string_view kComputer = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr std::string_view kEpoch = "7c6b5a49-3827-4165-9f8e-7d6c5b4a3928";
constexpr std::string_view kRoute = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::int64_t kNow = 1'765'900'000'000;

// Three parts joined by dots: a fixed prefix, the grant id and the seed in hex. The length is 5 +
// 36 + 1 + 64 = 106 characters.
std::string credential() {
  return "qzg2." + std::string(kGrant) + "." + std::string(kSeed);
}

relay::RelayCandidate candidate() {
  return relay::relay_candidate(kComputer, kEpoch, std::string(64, 'f'), credential()).value();
}

// The binding repeats the computer, epoch, fingerprint and grant of candidate(), so the tests vary
// nothing but the expiry. Change the two functions together.
std::string reply(std::int64_t expires_at) {
  return R"({"ticket":")" + std::string(64, 'a') + R"(","binding":{"route_id":")" +
         std::string(kRoute) + R"(","computer_id":")" + std::string(kComputer) +
         R"(","registration_epoch":")" + std::string(kEpoch) + R"(","fingerprint":")" +
         std::string(64, 'f') + R"(","grant_id":")" + std::string(kGrant) + R"(","expires_at":)" +
         std::to_string(expires_at) + "}}";
}

// The size test pads client_kind to reach an exact frame length. The grant id appears twice in the
// frame: inside a credential token and in the last Hello field.
std::vector<std::uint8_t> hello(std::string token, std::string client_kind = "desktop") {
  rpc::Envelope envelope;
  envelope.protocol_major = 3;
  envelope.protocol_minor = 1;
  envelope.body = rpc::Hello{3, 1, std::move(token), std::move(client_kind),
                             "g/" + std::string(kGrant) + "/desk-1"};
  return agent_protocol_core::framing::encode(envelope).value();
}

}  // namespace

TEST(RelayCases, SharedTableGivesItsResults) {
  // The path comes from a build macro. If the file can't be opened the text stays empty, which is
  // not valid JSON, so the ASSERT stops the test instead of letting it pass with no cases.
  std::ifstream file(LIBCLIENT_RELAY_CASES);
  std::stringstream text;
  text << file.rdbuf();
  auto cases = json::parse(text.str());
  ASSERT_TRUE(cases && cases->is_array());
  libclient::Registry registry(libclient::module_classes(), libclient::module_functions());
  for (const json::Value& c : *cases->if_array()) {
    SCOPED_TRACE(*c.find("name")->if_string());
    // The expected value goes through to_text() as well, so spacing in the case file makes no
    // difference to the comparison.
    const std::string got =
        registry.function(*c.find("function")->if_string(), json::to_text(*c.find("arg")));
    EXPECT_EQ(got, json::to_text(*c.find("result")));
  }
}

TEST(Ed25519Signer, MatchesTheStandardsVectorsAndOpenSsl) {
  namespace ours = libclient::ed25519;
  // RFC 8032 section 7.1, tests 1 to 3.
  const struct {
    std::string_view seed, public_key, message, signature;
  } vectors[] = {
      {kSeed, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b4"
       "6bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // Ed25519 signing takes no random input, so a seed and message have one right signature and a
  // plain comparison is enough. The first vector signs an empty message.
  for (const auto& v : vectors) {
    ours::Seed seed{};
    auto s = hex_decode(v.seed).value();
    std::copy(s.begin(), s.end(), seed.begin());
    EXPECT_EQ(hex_encode(ours::public_key(seed)), v.public_key);
    EXPECT_EQ(hex_encode(ours::sign(seed, hex_decode(v.message).value())), v.signature);
  }

  // Random seeds and messages across SHA-512's block and padding boundaries.
  std::mt19937_64 random(56);
  // The generator starts from a fixed value, so a failure repeats on the next run. One step of
  // signing hashes 64 bytes ahead of the message, so a 64-byte message fills a 128-byte block
  // exactly.
  for (std::size_t length : {0, 1, 31, 64, 111, 112, 127, 128, 129, 239, 240, 1000}) {
    ours::Seed seed{};
    for (auto& b : seed) b = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> message(length);
    for (auto& b : message) b = static_cast<std::uint8_t>(random());
    SCOPED_TRACE(length);
    EXPECT_EQ(ours::public_key(seed), orbivel_relay_grants::ed25519::derive_public_key(seed));
    EXPECT_EQ(ours::sign(seed, message), orbivel_relay_grants::ed25519::sign(seed, message));
  }
}

TEST(AcceptRelay, ProofPassesTheAgentsVerification) {
  auto authorization = relay::accept_relay(candidate(), credential(), reply(kNow + 600'000), kNow);
  ASSERT_TRUE(authorization);
  EXPECT_EQ(authorization->proof.size(), 286u);
  EXPECT_EQ(authorization->ticket, std::string(64, 'a'));
  EXPECT_EQ(authorization->grant_id, kGrant);
  EXPECT_EQ(authorization->expiry, kNow + 600'000);

  auto proof = orbivel_relay_grants::Proof::parse(authorization->proof);
  ASSERT_TRUE(proof);
  // verify() takes this commitment and not the credential, so the agent's side of the check is not
  // handed the seed.
  const auto commitment = orbivel_relay_grants::commitment(credential()).value();
  const Uuid computer = Uuid::parse(kComputer).value();
  const Uuid epoch = Uuid::parse(kEpoch).value();
  EXPECT_TRUE(proof->verify(computer, epoch, commitment, kNow));
  EXPECT_EQ(proof->route_id().to_string(), kRoute);
  // The agent refuses it for another registration, after its expiry, or for another key.
  EXPECT_FALSE(proof->verify(computer, Uuid::parse(kRoute).value(), commitment, kNow));
  // This is the exact expiry time: a proof holds up to that moment but not at it.
  EXPECT_FALSE(proof->verify(computer, epoch, commitment, kNow + 600'000));
  EXPECT_FALSE(proof->verify(computer, epoch, std::string(64, '0'), kNow));
}

TEST(AcceptRelay, ExpiryWindowSaturatesAtTheLargestTime) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The current time is 10 below the largest value, so adding a longer window to it would
  // overflow. The upper bound has to stop at kMax.
  EXPECT_TRUE(relay::accept_relay(candidate(), credential(), reply(kMax), kMax - 10));
  // An expiry equal to the current time is refused, while the next line shows that one unit more
  // is enough.
  EXPECT_FALSE(relay::accept_relay(candidate(), credential(), reply(kMax), kMax));
  EXPECT_TRUE(relay::accept_relay(candidate(), credential(), reply(kNow + 1), kNow));
}

TEST(RelayHelloFrame, ReplacesOnlyTheToken) {
  auto authorization =
      relay::accept_relay(candidate(), credential(), reply(kNow + 600'000), kNow).value();
  auto rewritten = relay::relay_hello_frame(hello(credential()), authorization);
  ASSERT_TRUE(rewritten);
  auto envelope = agent_protocol_core::framing::decode(*rewritten).value();
  auto& body = std::get<rpc::Hello>(*envelope.body);
  EXPECT_EQ(body.token, authorization.proof);
  // With the credential put back, the whole envelope must equal the original. This covers the
  // other fields without listing them.
  body.token = credential();
  EXPECT_EQ(envelope, agent_protocol_core::framing::decode(hello(credential())).value());

  // The size limit counts the frame as the page sent it.
  std::string kind_at_limit(relay::kMaxHelloFrame - 200, 'k');
  while (hello(credential(), kind_at_limit).size() < relay::kMaxHelloFrame) kind_at_limit += 'k';
  auto at_limit = hello(credential(), kind_at_limit);
  // The padding grows by one character, but the encoded frame could grow by more and step over the
  // limit. This makes sure the case sits exactly on it.
  ASSERT_EQ(at_limit.size(), relay::kMaxHelloFrame);
  // The proof has 286 characters and the credential 106, so the rewritten frame is longer than
  // kMaxHelloFrame and must still be answered.
  EXPECT_TRUE(relay::relay_hello_frame(at_limit, authorization));
  EXPECT_FALSE(relay::relay_hello_frame(hello(credential(), kind_at_limit + "k"), authorization));

  // An authorization whose proof does not parse, or names another grant, rewrites nothing.
  auto broken = authorization;
  broken.proof = "qzr1.x";
  EXPECT_FALSE(relay::relay_hello_frame(hello(credential()), broken));
  auto other = authorization;
  // Position 5 comes after a prefix as long as "qzr1.", and 36 is the length of a UUID. The proof
  // then names kRoute as its grant while the hello still names kGrant.
  other.proof.replace(5, 36, kRoute);
  EXPECT_FALSE(relay::relay_hello_frame(hello(credential()), other));
}
