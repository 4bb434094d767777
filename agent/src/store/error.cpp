#include "store/error.hpp"

namespace orbivel_agent::store {

StoreError io(std::string_view message) {
  return StoreError{std::string(message)};
}

StoreError io(const support::json::Error& error) {
  return StoreError{error.message()};
}

// The operating system's description, as for every other failure of the system; the files
// module's own kinds keep their message.
StoreError io(const support::files::Error& error) {
  if (error.kind == support::files::Error::Kind::system && error.code != 0) {
    return io(std::error_code(error.code, std::system_category()));
  }
  return StoreError{error.message};
}

StoreError io(const std::error_code& error) {
  return StoreError{error.message()};
}

}  // namespace orbivel_agent::store
