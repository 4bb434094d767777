/*
 * Builds error values for the protocol layer. Each helper fixes the class and the retry flag and
 * passes through one common function, so callers choose only code and text; only internal errors
 * are marked retryable.
 */
#include "agent_protocol_core/protocol/error.hpp"

#include <string>

namespace agent_protocol_core::protocol::error {

Error err(ErrorClass error_class, std::string_view code, std::string_view message, bool retryable) {
  Error out;
  out.code = std::string(code);
  out.message = std::string(message);
  out.class_ = error_class;
  out.retryable = retryable;
  return out;
}

Error protocol(std::string_view code, std::string_view message) {
  return err(ErrorClass::Protocol, code, message, false);
}

Error rejected(std::string_view code, std::string_view message) {
  return err(ErrorClass::Product, code, message, false);
}

Error internal(std::string_view code, std::string_view message) {
  return err(ErrorClass::InternalError, code, message, true);
}

// For method "x" the message reads "unsupported method: x".
Error unsupported_method(std::string_view method) {
  std::string message = "unsupported method: ";
  message.append(method);
  return protocol("protocol.unsupported_method", message);
}

}  // namespace agent_protocol_core::protocol::error
