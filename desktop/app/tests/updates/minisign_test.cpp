// Minisign files against keys made in the test: both algorithms, every part of the check, and
// files that are not minisign files.
#include "updates/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_release_catalog/release_catalog.hpp"
#include "support/encoding/base64.hpp"

namespace orbivel_desktop::updates::minisign {
namespace {

using fake_release_catalog::SigningKey;

// The span borrows the string's bytes without copying them, so the string must outlive its use.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs the whole path from text to verdict and returns the first error, whether from the key, the
// signature file or the verification. Tests compare the message to see which stage refused.
support::Result<void> check(const SigningKey& trusted, std::string_view file,
                            const std::string& signature_file) {
  auto key = parse_public_key_base64(trusted.public_key_base64());
  if (!key) return support::unexpected(key.error());
  auto signature = parse_signature(signature_file);
  if (!signature) return support::unexpected(signature.error());
  // The temporary string lives until the end of this full expression, so the span over it stays
  // valid while verify runs.
  return verify(*key, *signature, bytes_of(std::string(file)));
}

TEST(Minisign, BothAlgorithmsVerifyAndAnyChangeFails) {
  SigningKey key;
  const std::string file = "#!/bin/sh\necho new build\n" + std::string(5000, 'x');
  for (auto algorithm : {SigningKey::Algorithm::prehashed, SigningKey::Algorithm::legacy}) {
    SCOPED_TRACE(algorithm == SigningKey::Algorithm::prehashed ? "ED" : "Ed");
    const std::string signature = key.signature_file(file, algorithm);
    EXPECT_TRUE(check(key, file, signature));

    // The script text takes 25 bytes, so index 3000 falls in the run of x. Flipping the lowest bit
    // turns that x into y and leaves the length unchanged.
    std::string tampered = file;
    tampered[3000] ^= 0x01;
    EXPECT_EQ(check(key, tampered, signature).error().message, "The file's signature does not match.");

    // The trusted comment is covered by the global signature.
    std::string comment = signature;
    // Swaps 11 characters for 11, changing one digit. The file still matches its own signature, so
    // the error must come from the check on the comment.
    comment.replace(comment.find("timestamp:0"), 11, "timestamp:9");
    EXPECT_EQ(check(key, file, comment).error().message, "The signature's trusted comment does not match.");
  }
  // The base64 form the updater document carries.
  auto parsed = parse_signature_base64(key.signature_base64(file));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->prehashed);
}

TEST(Minisign, AnotherKeyIsRefused) {
  SigningKey trusted;
  SigningKey other;
  const std::string file = "installer";
  EXPECT_EQ(check(trusted, file, other.signature_file(file)).error().message,
            "The file was signed with another key.");

  // Another key that claims the trusted key's id still fails on the signature itself.
  auto signature = parse_signature(other.signature_file(file));
  auto key = parse_public_key_base64(trusted.public_key_base64());
  ASSERT_TRUE(signature && key);
  // With the ids equal, the "another key" refusal no longer applies and verify has to reach the
  // cryptographic check.
  signature->key_id = key->key_id;
  EXPECT_EQ(verify(*key, *signature, bytes_of(file)).error().message,
            "The file's signature does not match.");
}

TEST(Minisign, MalformedFilesAreRefused) {
  SigningKey key;
  const std::string good = key.signature_file("f");
  const std::string public_file = key.public_key_file();
  EXPECT_TRUE(parse_public_key(public_file));
  EXPECT_TRUE(parse_signature(good.substr(0, good.size() - 1))) << "the last line feed is optional";

  // Lines count from 0, and the text is taken by value so the original stays intact. For index 2
  // the loop steps past two line feeds; the text must contain at least index of them, or the
  // search starts again at the beginning.
  auto replace_line = [](std::string text, std::size_t index, std::string_view line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.replace(start, text.find('\n', start) - start, line);
  };
  // 2 + 8 + 64 bytes is the full size of algorithm, key id and signature, so only the unknown
  // algorithm EX is wrong.
  const std::string unknown_algorithm =
      support::encoding::base64_encode("EX" + std::string(8, 'k') + std::string(64, 's'));
  const std::string signatures[] = {
      "",
      good + "\n",
      good + "extra\n",
      replace_line(good, 0, "comment: x"),
      replace_line(good, 2, "untrusted comment: x"),
      replace_line(good, 1, "AAAA"),
      replace_line(good, 1, unknown_algorithm),
      replace_line(good, 3, "not base64!"),
      replace_line(good, 0, "untrusted comment: " + std::string(1100, 'c')),
      [&] {
        std::string crlf = good;
        crlf.insert(crlf.find('\n'), "\r");
        return crlf;
      }(),
  };
  for (const auto& text : signatures) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_signature(text));
  }
  // The 42 bytes are the right size for a key (2 + 8 + 32), so that entry is refused for its
  // algorithm bytes, not its length.
  const std::string keys[] = {
      "",
      replace_line(public_file, 0, "comment"),
      replace_line(public_file, 1, support::encoding::base64_encode(std::string(42, 'a'))),
      public_file + "third line\n",
  };
  for (const auto& text : keys) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_public_key(text));
  }
  EXPECT_FALSE(parse_public_key_base64("not base64"));
}

}  // namespace
}  // namespace orbivel_desktop::updates::minisign
