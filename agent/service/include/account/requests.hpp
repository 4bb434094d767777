// The authorization snapshot that the sync receives, and the relayed access requests inside it
// with their binding digest and six-digit confirmation code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/hosted_grant.hpp"
#include "support/encoding/sha256.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::account {

inline constexpr std::size_t kMaxPendingRequests = 8;

// What a request binds together; its digest and code are derived from these twelve fields in
// this order.
struct Bindings {
  std::uint32_t version = 0;
  std::string environment;
  std::string account_id;
  std::string computer_id;
  std::string registration_epoch;
  std::string request_id;
  std::string installation_id;
  std::string grant_id;
  std::string credential_hash;
  std::string device_name;
  std::string fingerprint;
  std::int64_t expires_at = 0;

  bool operator==(const Bindings&) const = default;

  // The labelled digest of the twelve fields under `label`.
  support::encoding::Sha256Digest tagged(std::string_view label) const;
  // "orbivel.access-request.v1", lowercase hexadecimal.
  std::string digest() const;
  // "orbivel.access-code.v1": the first four bytes, big-endian, modulo 10^6, six digits.
  std::string confirmation_code() const;
};

struct RequestView {
  Bindings bindings;
  std::string binding_digest;
  std::string confirmation_code;
  std::string state;
  std::optional<std::uint64_t> grant_revision;

  bool operator==(const RequestView&) const = default;
};

struct Snapshot {
  std::string computer_id;
  std::string account_id;
  std::string registration_epoch;
  std::uint64_t desired_revision = 0;
  std::uint64_t applied_revision = 0;
  std::int64_t server_time_ms = 0;
  std::optional<std::uint32_t> authorization_version;
  bool unlinked = false;
  std::vector<access::HostedGrant> grants;
  std::vector<RequestView> pending_requests;
};

// A pending request as the owner may still decide it, until its deadline on the monotonic clock.
struct CachedRequest {
  RequestView view;
  std::chrono::steady_clock::time_point deadline;
};

const support::json::RecordSpec<Bindings>& json_record(const Bindings*);
const support::json::RecordSpec<RequestView>& json_record(const RequestView*);
const support::json::RecordSpec<Snapshot>& json_record(const Snapshot*);

}  // namespace orbivel_agent::account
