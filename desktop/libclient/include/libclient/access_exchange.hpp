// Device access requests as the client sees them: the records of one request, the checks that a
// hosted reply about it can be trusted (binding digest and confirmation code recomputed here),
// and the exchange that drives a saved request through one user action.
//
// Nothing here does I/O. The exchange is a step machine: it hands out one effect at a time (an
// HTTP request, a store write, an import, a removal) and the host answers each with a reply.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/encoding/sha256.hpp"
#include "support/error.hpp"
#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace libclient::access_exchange {

inline constexpr std::string_view kDigestLabel = "orbivel.access-request.v1";
inline constexpr std::string_view kCodeLabel = "orbivel.access-code.v1";
inline constexpr std::size_t kMaxReplyBytes = 131'072;

inline constexpr std::string_view kInvalidIdentity = "Invalid saved access request identity.";
inline constexpr std::string_view kUntrusted =
    "The access request identity or confirmation code changed. No connection was trusted.";
inline constexpr std::string_view kAlreadyRan = "This access exchange has already run.";
inline constexpr std::string_view kCancelled = "Access exchange cancelled.";
inline constexpr std::string_view kNoHttpReply = "Native HTTP did not return an access response.";
inline constexpr std::string_view kNoSaveReply =
    "Native storage did not acknowledge the access record.";
inline constexpr std::string_view kNoRemoveReply =
    "Native storage did not acknowledge request removal.";
inline constexpr std::string_view kNoImportReply =
    "Native storage did not acknowledge credential import.";
inline constexpr std::string_view kCancellationPending =
    "Cancellation pending. Refresh to check the existing request.";
inline constexpr std::string_view kApprovalCompleted =
    "Approval already completed. Revoke this device\u2019s access, or explicitly keep the "
    "approval.";
inline constexpr std::string_view kStillActive =
    "This request is still active. Cancel it or revoke its approved access before dismissing it.";

// Who the request is bound to.
struct AccessIdentity {
  std::string environment;  // the control plane's base address, exactly as used
  std::string account_id;
  std::string computer_id;
  std::string fingerprint;
  friend bool operator==(const AccessIdentity&, const AccessIdentity&) = default;
};

// The request as posted; serialised in this member order.
struct AccessRequestBody {
  std::string request_id;
  std::string registration_epoch;
  std::string installation_id;
  std::string grant_id;
  std::string credential_hash;
  std::string device_name;
  std::string fingerprint;
  friend bool operator==(const AccessRequestBody&, const AccessRequestBody&) = default;
};

// Compact JSON in the member order above.
std::string body_text(const AccessRequestBody& body);
// The same seven members as a value (whose keys are sorted).
support::json::Value body_value(const AccessRequestBody& body);
// The seven keys by name, each a string; other keys ignored.
std::optional<AccessRequestBody> decode_body(const support::json::Value& value);

struct AccessExchangeRecord {
  AccessIdentity identity;
  AccessRequestBody body;
  std::optional<std::string> binding_digest;  // of the last verified reply
  std::optional<std::int64_t> expires_at;     // of the last verified reply
  std::optional<std::string> profile_id;      // the saved computer the grant went into
  bool cancel_requested = false;
  bool has_response = false;
  bool missing = false;
  friend bool operator==(const AccessExchangeRecord&, const AccessExchangeRecord&) = default;
};

// The control plane's states; any other text in a reply is not trusted.
inline constexpr std::array<std::string_view, 8> kStates = {
    "pending", "ready",   "approved",  "rejected",
    "expired", "revoked", "cancelled", "revocation_pending"};

struct Verified {
  std::string state;
  std::string code;
  std::string binding_digest;
  std::int64_t expires_at = 0;
};

// "1", environment, account, computer, epoch, request, installation, grant, credential hash,
// device name, fingerprint, expiry: each as a 4-byte big-endian length and its bytes.
std::string binding_encoding(const std::vector<std::string>& texts);
// SHA-256 of the label, one zero byte, then the encoding.
support::encoding::Sha256Digest labelled_digest(std::string_view label, std::string_view encoding);
// The first four bytes big-endian, modulo 10^6, as six digits.
std::string code_from_digest(const support::encoding::Sha256Digest& digest);

support::Result<void> validate_record(const AccessExchangeRecord& record);
support::Result<Verified> verify_response(const AccessExchangeRecord& record,
                                          std::string_view reply);

enum class AccessExchangeAction : std::uint8_t { refresh = 0, cancel = 1, dismiss = 2, keep = 3 };

// --- Effects and replies ------------------------------------------------------------------

struct SaveEffect {
  AccessExchangeRecord record;
};
struct HttpEffect {
  std::string method;  // "GET", "POST" or "DELETE"
  std::string path;    // below the base address, beginning "/api/v1/"
  std::optional<std::string> body_json;
  std::optional<std::string> idempotency_key;
};
struct ImportEffect {};
struct RemoveEffect {};
using AccessExchangeEffect = std::variant<SaveEffect, HttpEffect, ImportEffect, RemoveEffect>;

struct Saved {};
struct HttpFinished {
  std::uint16_t status = 0;
  std::string body;
};
struct Imported {
  std::optional<std::string> profile_id;
};
struct Removed {};
struct Failed {
  std::string message;
};
using AccessExchangeReply = std::variant<Saved, HttpFinished, Imported, Removed, Failed>;

struct AccessExchangeResult {
  AccessExchangeRecord record;  // as last saved
  std::string state = "unavailable";
  std::string code;
  bool removed = false;
  std::optional<std::string> error;
};

bool may_dismiss(std::string_view state, bool profile_imported, bool cancel_requested);

// One run over one saved request. `run` gives the first effect (or the result at once); each
// `reply` answers the effect last given and gives the next one, until the result comes out.
class AccessExchange {
 public:
  using Step = std::variant<AccessExchangeEffect, AccessExchangeResult>;

  AccessExchange(AccessExchangeRecord record, AccessExchangeAction action);

  Step run();
  Step reply(AccessExchangeReply reply);
  // Every effect from now on fails with kCancelled; a reply still awaited is dropped.
  void cancel() { cancelled_ = true; }

 private:
  Step replay();

  AccessExchangeRecord record_;
  AccessExchangeAction action_;
  bool ran_ = false;
  bool waiting_ = false;
  bool cancelled_ = false;
  // The replies received so far, in order: the run is replayed over them to reach its next step.
  std::vector<AccessExchangeReply> replies_;
};

}  // namespace libclient::access_exchange

namespace libclient {

class Instance;

// The exchange as a class of the client module, made from {"record", "action"}.
support::Result<std::unique_ptr<Instance>> make_access_exchange(const support::json::Value& args);

}  // namespace libclient
