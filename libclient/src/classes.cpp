// The classes and functions the client module offers the page, one line each.
#include "libclient/boundary.hpp"
#include "libclient/welcome_model.hpp"

namespace libclient {

namespace {

const ClassEntry kClasses[] = {
    {"WelcomeModel", &make_welcome_model},
};

}  // namespace

std::span<const ClassEntry> module_classes() {
  return kClasses;
}

std::span<const FunctionEntry> module_functions() {
  return {};
}

}  // namespace libclient
