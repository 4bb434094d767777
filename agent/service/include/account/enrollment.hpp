// The small pieces the account link shares: its clock, its secrets and hashes, the labelled
// digest, and the enrollment binding record with the checks on the control plane's challenge.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "account/saved.hpp"
#include "data_directory/error.hpp"
#include "support/encoding/sha256.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_agent::account {

// Unix time in milliseconds; 0 while the clock reads before 1970.
std::int64_t now();

// Lowercase hexadecimal SHA-256 of the text, without label.
std::string hash(std::string_view text);
// 32 random bytes as 64 lowercase hexadecimal digits.
std::string secret();

// SHA-256 of the label, a zero byte, then each field as its byte length (32 bits, big-endian)
// and its bytes: what the control plane and a requesting device compute from the same fields.
support::encoding::Sha256Digest labelled_digest(std::string_view label,
                                                std::initializer_list<std::string_view> fields);

// When a pending enrollment lapses: its challenge's "expires_at" (0 when missing or out of range),
// or `started_at` + `window` (capped) while no challenge is saved.
std::int64_t enrollment_expiry(const Worker& worker, std::int64_t window_ms);

// The base address without its trailing "/" characters.
std::string_view trimmed_url(std::string_view url);

// The enrollment binding record: enrollment_id, computer_id, name, fingerprint,
// authorization_version 1, worker_credential_hash, device_code_hash.
support::json::Value request(const Saved& saved, const Worker& worker);
// The "orbivel.enrollment.v1" digest of such a record, in lowercase hexadecimal.
std::string digest(const support::json::Value& record);

// "Invalid enrollment code" or "Invalid enrollment challenge" unless the challenge belongs to
// this enrollment, this computer and this control plane; with `check_expiry` it must also lie
// ahead.
support::Expected<void, Error> validate_challenge(const Saved& saved, const Worker& worker,
                                                  const support::json::Value& challenge,
                                                  bool check_expiry);

// The challenge as it is saved: only the keys the agent reads, so that whatever else the control
// plane sends can never grow the record past what its reader accepts.
support::json::Value saved_challenge(const support::json::Value& challenge);

}  // namespace orbivel_agent::account
