/*
 * Turns a store error into text in two forms, one plain and one with the message quoted inside a
 * tag.
 */
#include "agent_protocol_core/multi/hub/store_error.hpp"

#include "support/encoding/quote.hpp"

namespace agent_protocol_core::multi::hub {

std::string display(const StoreError& error) {
  return "store io: " + error.message;
}

std::string debug(const StoreError& error) {
  return "Io(" + support::encoding::quoted_text(error.message) + ")";
}

}  // namespace agent_protocol_core::multi::hub
