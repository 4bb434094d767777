// The protocol's failure record and its capability record.
#pragma once

#include <cstdint>
#include <string>

namespace agent_protocol_contracts::rpc {

// Open: a decoded class keeps any 32-bit value, named or not.
enum class ErrorClass : std::int32_t {
  Unspecified = 0,
  Auth = 1,
  Protocol = 2,
  Product = 3,
  Gap = 4,
  InternalError = 5,
};

struct Error {
  std::string code;     // dotted lower-case, such as "session.unknown"
  std::string message;  // English sentence for people
  ErrorClass class_ = ErrorClass::Unspecified;
  bool retryable = false;
  std::string details;  // opaque bytes
  bool operator==(const Error&) const = default;
};

struct Capability {
  std::string name;  // dotted feature name, such as "session.v1"
  std::uint32_t version = 0;
  bool operator==(const Capability&) const = default;
};

}  // namespace agent_protocol_contracts::rpc
