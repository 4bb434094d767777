// The five ways bridge framing can fail, each with its fixed English message. Callers that
// report a framing failure use the message unchanged.
#pragma once

#include <string_view>

namespace adapter_protocol::error {

enum class BridgeError {
  LimitExceeded,   // "bridge message exceeds the negotiated limit"
  MalformedFrame,  // "bridge frame is malformed"
  MalformedJson,   // "bridge JSON is malformed"
  DuplicateKey,    // "bridge JSON contains a duplicate object key"
  Unserializable,  // "bridge value could not be serialized"
};

std::string_view message(BridgeError e);

}  // namespace adapter_protocol::error

namespace adapter_protocol {
using error::BridgeError;
}  // namespace adapter_protocol
