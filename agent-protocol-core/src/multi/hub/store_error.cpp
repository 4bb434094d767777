/*
 * Turns a store error into text in two forms: a plain message, and a quoted one with quotes,
 * backslashes and control characters escaped so that it stays on one line.
 */
#include "agent_protocol_core/multi/hub/store_error.hpp"

#include <cstdio>

namespace agent_protocol_core::multi::hub {

std::string display(const StoreError& error) {
  return "store io: " + error.message;
}

std::string debug(const StoreError& error) {
  std::string out = "Io(\"";
  // Unsigned, because bytes of 0x80 and above could be negative as plain char and would then pass
  // the c < 0x20 test.
  for (unsigned char c : error.message) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace agent_protocol_core::multi::hub
