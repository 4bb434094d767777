/*
 * Parses minisign public keys and signatures, either as file text or as that text wrapped once
 * more in base64, and verifies a file held in memory against them. The parsers split the text into
 * a fixed number of lines, decode the base64 ones to exact sizes and copy the fields out. verify()
 * then compares key ids, checks the signature over the file or its digest, and last checks the one
 * that covers the trusted comment. The trusted comment is unproven until verify() has succeeded,
 * since parsing does not check it.
 */
#include "updates/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/crypto/openssl_ptr.hpp"
#include "support/encoding/base64.hpp"

namespace orbivel_desktop::updates::minisign {
namespace {

using support::unexpected;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines: each ends with a line feed, but the last may lack one. Nothing else (no
// empty line after the last, no carriage return) is a line of a minisign file.
support::Result<std::vector<std::string_view>> lines_of(std::string_view file, std::size_t count) {
  std::vector<std::string_view> lines;
  // The loop stops at count lines, so whatever is left over shows up as a non-empty rest and is
  // refused below. With a count of 2, "a\nb" and "a\nb\n" pass while "a\nb\n\n" leaves "\n". The
  // views point into file, which must outlive them.
  while (!file.empty() && lines.size() < count) {
    const std::size_t end = file.find('\n');
    lines.push_back(file.substr(0, end));
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
  }
  if (lines.size() != count || !file.empty()) {
    return support::fail("updates.invalid_signature", "The minisign file does not have its lines.");
  }
  for (std::string_view line : lines) {
    if (line.find('\r') != std::string_view::npos) {
      return support::fail("updates.invalid_signature",
                           "The minisign file does not have its lines.");
    }
  }
  return lines;
}

// The limit counts the label as well as the comment after it.
bool comment_line(std::string_view line, std::string_view label) {
  return line.starts_with(label) && line.size() <= kMaxCommentLine;
}

// The exact size is checked here so that callers can index and copy at fixed offsets without
// further tests.
support::Result<std::vector<std::uint8_t>> decoded(std::string_view text, std::size_t size) {
  auto bytes = support::encoding::base64_decode(text);
  if (!bytes || bytes->size() != size) {
    return support::fail("updates.invalid_signature", "The minisign file has a malformed line.");
  }
  return std::move(*bytes);
}

// False covers both a signature that does not match and a failure inside OpenSSL, so callers can't
// tell them apart but never take an error for a match.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  support::crypto::Key pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  support::crypto::DigestContext context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // Ed25519 hashes the message itself, so the digest argument must be null, and OpenSSL offers
  // only the one-shot EVP_DigestVerify for it. That is why the message has to be in memory as a
  // whole.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

support::Result<PublicKey> parse_public_key(std::string_view file) {
  auto lines = lines_of(file, 2);
  if (!lines) return unexpected(lines.error());
  if (!comment_line((*lines)[0], kUntrusted)) {
    return support::fail("updates.invalid_signature",
                         "The minisign public key has no comment line.");
  }
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets
  // 0, 2 and 10 below.
  auto bytes = decoded((*lines)[1], 42);
  if (!bytes) return unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return support::fail("updates.invalid_signature",
                         "The minisign public key is not an Ed25519 key.");
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// Two layers of base64 are undone: this one around the whole file, and the one around the key
// line, which parse_public_key removes.
support::Result<PublicKey> parse_public_key_base64(std::string_view text) {
  auto file = support::encoding::base64_decode(text);
  if (!file)
    return support::fail("updates.invalid_signature", "The minisign public key is not base64.");
  return parse_public_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

support::Result<Signature> parse_signature(std::string_view file) {
  auto lines = lines_of(file, 4);
  if (!lines) return unexpected(lines.error());
  if (!comment_line((*lines)[0], kUntrusted) || !comment_line((*lines)[2], kTrusted)) {
    return support::fail("updates.invalid_signature",
                         "The minisign signature has no comment lines.");
  }
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto bytes = decoded((*lines)[1], 74);
  if (!bytes) return unexpected(bytes.error());
  Signature signature;
  // "ED" means that the signature covers a digest of the file and "Ed" that it covers the file
  // itself. A key always carries "Ed", whichever form its signatures take.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.prehashed = true;
  } else if (!((*bytes)[0] == 'E' && (*bytes)[1] == 'd')) {
    return support::fail("updates.invalid_signature",
                         "The minisign signature has an unknown algorithm.");
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  // The label is cut off because the global signature covers only the text after it; keeping it
  // would make verify() fail.
  signature.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
  auto global = decoded((*lines)[3], 64);
  if (!global) return unexpected(global.error());
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

support::Result<Signature> parse_signature_base64(std::string_view text) {
  auto file = support::encoding::base64_decode(text);
  if (!file)
    return support::fail("updates.invalid_signature", "The minisign signature is not base64.");
  return parse_signature(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

support::Result<void> verify(const PublicKey& key, const Signature& signature,
                             std::span<const std::uint8_t> file) {
  // The key id only selects the key and proves nothing. Comparing it first gives a clearer error
  // when the file was signed with another key.
  if (signature.key_id != key.key_id) {
    return support::fail("updates.signature_mismatch", "The file was signed with another key.");
  }
  // Declared outside the branch because message may become a view of it, and that view is still
  // read after the branch ends.
  std::vector<std::uint8_t> digest;
  std::span<const std::uint8_t> message = file;
  if (signature.prehashed) {
    digest.resize(64);
    unsigned int length = 0;
    if (EVP_Digest(file.data(), file.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
            1 ||
        length != 64) {
      return support::fail("updates.signature_mismatch",
                           "The file's digest could not be computed.");
    }
    message = digest;
  }
  if (!ed25519_verify(key, signature.signature, message)) {
    return support::fail("updates.signature_mismatch", "The file's signature does not match.");
  }
  // The global signature covers the 64 signature bytes followed directly by the trusted comment,
  // which ties the comment to this signature. A comment copied from another signature fails here
  // even if the file's own signature matches.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key, signature.global_signature, global)) {
    return support::fail("updates.signature_mismatch",
                         "The signature's trusted comment does not match.");
  }
  return {};
}

}  // namespace orbivel_desktop::updates::minisign
