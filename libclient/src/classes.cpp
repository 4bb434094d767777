// The classes and functions the client module offers the page, one line each.
#include "libclient/boundary.hpp"

namespace libclient {

std::span<const ClassEntry> module_classes() {
  return {};
}

std::span<const FunctionEntry> module_functions() {
  return {};
}

}  // namespace libclient
