/*
 * Maps a BridgeError to fixed text; the views refer to string literals and never dangle.
 */
#include "adapter_protocol/error.hpp"

namespace adapter_protocol::error {

std::string_view message(BridgeError e) {
  switch (e) {
    case BridgeError::LimitExceeded:
      return "bridge message exceeds the negotiated limit";
    case BridgeError::MalformedFrame:
      return "bridge frame is malformed";
    case BridgeError::MalformedJson:
      return "bridge JSON is malformed";
    case BridgeError::DuplicateKey:
      return "bridge JSON contains a duplicate object key";
    case BridgeError::Unserializable:
      return "bridge value could not be serialized";
  }
  // Reached just by a value outside the named enumerators; without a default label, compilers can
  // warn about an unhandled one.
  return "bridge value could not be serialized";
}

}  // namespace adapter_protocol::error
