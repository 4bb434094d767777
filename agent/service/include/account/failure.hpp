// The account link's error value: an agent Error, or one of the two typed errors that callers
// tell apart by their type rather than their text.
#pragma once

#include <cstdint>
#include <string>

#include "data_directory/error.hpp"

namespace orbivel_agent::account {

class Failure {
 public:
  enum class Kind : std::uint8_t {
    other,
    remote_status,   // the control plane answered outside 200..299
    owner_conflict,  // an owner's decision no longer matches what the link holds
  };

  Failure() = default;
  // Any agent error converts, so errors of the access table and the files pass up unchanged.
  Failure(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  // "Account service rejected request (N)".
  static Failure remote_status(std::uint16_t status);
  // "Access request or registration changed; refresh and try again".
  static Failure owner_conflict();

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }
  std::string chain() const { return error_.chain(); }

 private:
  Failure(Kind kind, std::uint16_t status, Error error)
      : kind_(kind), status_(status), error_(std::move(error)) {}

  Kind kind_ = Kind::other;
  std::uint16_t status_ = 0;
  Error error_;
};

// Whether the failure is the control plane's answer with this status.
bool is_status(const Failure& failure, std::uint16_t status);

// The owner API's answer to a failure: 409 for a conflict, 409, 410 and 429 of the control plane
// passed on, 503 for everything else.
std::uint16_t owner_error_status(Failure failure);

}  // namespace orbivel_agent::account
