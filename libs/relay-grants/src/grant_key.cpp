/*
 * Turns the text of a grant key into a key pair and, from that, into the commitment. Parsing
 * checks the prefix, UUID and digits in order, then decodes the seed and hands it to SigningKey,
 * which derives the public key and owns the seed from then on. Temporary seed copies made here are
 * wiped as ownership passes along.
 */
#include "relay_grants/grant_key.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "relay_grants/ed25519.hpp"
#include "public_key_commitment.hpp"

namespace orbivel_relay_grants {
namespace {

constexpr std::string_view kPrefix = "qzg2.";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Valid only after is_hex_digit has accepted the character. The tests rely on ASCII order, digits
// before uppercase before lowercase.
int digit_value(char c) {
  if (c <= '9') return c - '0';
  if (c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

}  // namespace

std::optional<SigningKey> SigningKey::from_private_key(const std::array<std::uint8_t, 32>& seed) {
  const auto public_key = ed25519::derive_public_key(seed);
  if (!public_key) return std::nullopt;
  SigningKey key;
  key.private_key_ = seed;
  key.public_key_ = *public_key;
  return key;
}

SigningKey::SigningKey(SigningKey&& other) noexcept
    : private_key_(other.private_key_), public_key_(other.public_key_) {
  // Moving an array copies its bytes, so the source would still hold the private key without this.
  OPENSSL_cleanse(other.private_key_.data(), other.private_key_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this guard a self-move would wipe the only copy of the key.
  if (this != &other) {
    private_key_ = other.private_key_;
    public_key_ = other.public_key_;
    OPENSSL_cleanse(other.private_key_.data(), other.private_key_.size());
  }
  return *this;
}

SigningKey::~SigningKey() {
  // Unlike a plain memset, this call is not dropped by the optimizer when the memory is about to
  // go away.
  OPENSSL_cleanse(private_key_.data(), private_key_.size());
}

std::optional<Signature> SigningKey::sign(std::span<const std::uint8_t> message) const {
  return ed25519::sign(private_key_, message);
}

std::optional<GrantKey> signing_key(std::string_view grant_key) {
  if (grant_key.size() < kPrefix.size() || grant_key.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  const std::string_view rest = grant_key.substr(kPrefix.size());
  // Splits at the first dot; a further dot falls among the digits and is refused there.
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto grant_id = Uuid::parse(rest.substr(0, dot));
  if (!grant_id) return std::nullopt;
  const std::string_view digits = rest.substr(dot + 1);
  if (digits.size() != 64) return std::nullopt;
  for (char c : digits) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  // Decoded here rather than through a general decoder so the seed lands only in memory that is
  // wiped afterwards.
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] =
        static_cast<std::uint8_t>(digit_value(digits[2 * i]) << 4 | digit_value(digits[2 * i + 1]));
  }
  auto key = SigningKey::from_private_key(seed);
  // Wiped before the result is tested, so the failure path clears the seed as well.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!key) return std::nullopt;
  return GrantKey{*grant_id, std::move(*key)};
}

std::optional<std::string> commitment(std::string_view grant_key) {
  const auto key = signing_key(grant_key);
  if (!key) return std::nullopt;
  return commitment_of(key->signing_key.public_key());
}

}  // namespace orbivel_relay_grants
