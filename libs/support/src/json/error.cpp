/*
 * Builds the error text, adding line and column only when they are known.
 */
#include "support/json/error.hpp"

namespace support::json {

std::string Error::message() const {
  if (!has_position()) return detail;
  return detail + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace support::json
