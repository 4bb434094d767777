#include "store/error.hpp"

namespace orbivel_agent::store {

StoreError to_store_error(std::string_view message) {
  return StoreError{std::string(message)};
}

StoreError to_store_error(const support::json::Error& error) {
  return StoreError{error.message()};
}

// The operating system's description, as for every other failure of the system; the files
// module's own kinds keep their message.
StoreError to_store_error(const support::files::Error& error) {
  if (error.kind == support::files::Error::Kind::system && error.code != 0) {
    return to_store_error(std::error_code(error.code, std::system_category()));
  }
  return StoreError{error.message};
}

StoreError to_store_error(const std::error_code& error) {
  return StoreError{error.message()};
}

StoreError system_error(int code) {
  return to_store_error(std::error_code(code, std::system_category()));
}

}  // namespace orbivel_agent::store
