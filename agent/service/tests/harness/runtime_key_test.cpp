#include "harness/runtime_key.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "harness/siphash.hpp"

namespace orbivel_agent::harness {
namespace {

// OpenSSL's SipHash with the given rounds and a zero key, as a reference.
std::uint64_t openssl_siphash(const std::string& message, unsigned c, unsigned d,
                              const unsigned char key[16]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
                         OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key, 16, params), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  unsigned char out[8];
  size_t written = 0;
  EVP_MAC_final(ctx, out, &written, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

TEST(SipHasher, AgreesWithOpenSslForEveryTailLength) {
  const unsigned char zero[16] = {};
  std::string message;
  for (int length = 0; length < 40; ++length) {
    SipHasher h13(1, 3);
    SipHasher h24(2, 4);
    // Fed in uneven pieces: only the concatenation counts.
    h13.write(message.substr(0, length / 3));
    h13.write(message.substr(length / 3));
    h24.write(message);
    EXPECT_EQ(h13.finish(), openssl_siphash(message, 1, 3, zero)) << length;
    EXPECT_EQ(h24.finish(), openssl_siphash(message, 2, 4, zero)) << length;
    message.push_back(static_cast<char>(length * 7));
  }
}

TEST(SipHasher, ReferenceVectorOfSipHash24) {
  // The reference implementation's first vector: key 00..0f, empty message.
  SipHasher h(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
  EXPECT_EQ(h.finish(), 0x726fdb47dd0e0e31ULL);
}

HarnessConfig launch(std::string dir) {
  HarnessConfig c = HarnessConfig::opencode("/usr/bin/adapter", std::move(dir), "/ignored");
  c.harness = "codex";
  c.args = {"--stdio", "-v"};
  return c;
}

TEST(RuntimeKey, FeedsProgramArgumentsPathAndEnvironment) {
  // The fingerprint's byte stream, spelt out: texts end in 0xFF; the path's pieces are fed
  // bare, followed by their rotated length sum; the environment by its size, then its pairs.
  std::string bytes = "/usr/bin/adapter\xff--stdio\xff-v\xff";
  std::uint64_t sum = 0;
  for (std::string piece : {"home", "u", "w"}) {
    bytes += piece;
    sum += piece.size();
    sum = (sum >> 2) | (sum << 62);
  }
  auto le = [&](std::uint64_t n) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(n >> (8 * i)));
  };
  le(sum);
  le(2);
  bytes += std::string("A\xff") + "1\xff" + "B\xff" + "2\xff";
  const unsigned char zero[16] = {};
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx",
                static_cast<unsigned long long>(openssl_siphash(bytes, 1, 3, zero)));

  const auto key = RuntimeKey::with_environment(launch("/home/u/w"), {{"B", "2"}, {"A", "1"}});
  EXPECT_EQ(key.provider, "codex");
  EXPECT_EQ(key.fingerprint, expected);
}

TEST(RuntimeKey, SpellingsOfOneDirectoryShareAKeyAndRealChangesDoNot) {
  const Environment env{{"HOME", "/h"}};
  const auto base = RuntimeKey::with_environment(launch("/home/u/w"), env);
  EXPECT_EQ(base.fingerprint.size(), 16u);
  EXPECT_EQ(base.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const char* same : {"/home/u/w/", "/home//u/w", "/home/./u/w", "/home/u/w/."}) {
    EXPECT_EQ(RuntimeKey::with_environment(launch(same), env), base) << same;
  }
  auto other_arg = launch("/home/u/w");
  other_arg.args[1] = "-q";
  auto other_default = launch("/home/u/w");
  other_default.default_workspace = "/elsewhere";
  other_default.ready = false;
  EXPECT_NE(RuntimeKey::with_environment(other_arg, env), base);
  EXPECT_NE(RuntimeKey::with_environment(launch("/home/u/w"), {{"HOME", "/x"}}), base);
  EXPECT_NE(RuntimeKey::with_environment(launch("/home/u/w/.."), env), base);
  EXPECT_EQ(RuntimeKey::with_environment(other_default, env), base);
}

}  // namespace
}  // namespace orbivel_agent::harness
