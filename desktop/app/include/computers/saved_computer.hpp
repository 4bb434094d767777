// A computer whose agent this desktop reaches directly: its record, the input rules for saving
// one, and the check of a fingerprint the user read off the other computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::computers {

inline constexpr std::string_view kNameInvalid = "Enter a computer name of up to 100 bytes.";
inline constexpr std::string_view kAddressInvalid =
    "Enter an Agent host or IP address, with an optional port.";
inline constexpr std::string_view kTokenInvalid = "Enter an Agent token of up to 1024 bytes.";
inline constexpr std::string_view kFingerprintInvalid =
    "Enter the certificate fingerprint shown on the other computer.";
inline constexpr std::string_view kFingerprintMismatch =
    "The certificate fingerprint did not match. Check the computer and address before trying "
    "again.";

// Stored under its own id; members are written in this order, absent ones as null.
struct SavedComputer {
  std::string id;
  std::string name;
  std::string address;
  std::string token;                              // exactly as the user entered it
  std::string cert_pem;                           // the pin of every later connection ("certPem")
  std::optional<std::string> computer_id;         // "computerId": the hosted link, when linked
  std::optional<std::string> registration_epoch;  // "registrationEpoch"

  // {"address", "id", "name"}: what the page lists.
  support::json::Value summary() const;
  friend bool operator==(const SavedComputer&, const SavedComputer&) = default;
};

// Compact JSON; nothing when a member is not valid UTF-8.
std::optional<std::string> encode_saved(const SavedComputer& computer);
// Needs the first five members as strings; other members are ignored.
std::optional<SavedComputer> decode_saved(std::string_view text);

// The first rule the (already trimmed) name, address or token breaks.
support::Result<void> validate(std::string_view name, std::string_view address,
                               std::string_view token);

// The fingerprint that pins a certificate: the text itself when it is 64 lowercase hexadecimal
// digits, else the SHA-256 of the first PEM certificate's DER bytes.
support::Result<std::string> certificate_identity(std::string_view certificate);

// Compares the certificate with a fingerprint typed by the user (":" and white space anywhere,
// either case). No fingerprint, or only white space, skips the check.
support::Result<void> verify_fingerprint(std::string_view certificate,
                                         const std::optional<std::string>& fingerprint);

// Unicode white space at both ends removed.
std::string trim(std::string_view text);

}  // namespace orbivel_desktop::computers
