/*
 * Exposes one process-wide registry of module classes and functions as plain C entry points that
 * take text as pointer and length. Answers that carry text leave through hand_over as malloc'd
 * copies, which the caller gives back with lc_release.
 */
#include "libclient/abi.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libclient/boundary.hpp"

#ifdef __EMSCRIPTEN__
// Nothing in this file calls the entry points, so `used` keeps them from being dropped as dead
// code.
#define LIBCLIENT_EXPORT __attribute__((used, visibility("default")))
#else
#define LIBCLIENT_EXPORT
#endif

namespace {

libclient::Registry& registry() {
  static libclient::Registry instance(libclient::module_classes(), libclient::module_functions());
  return instance;
}

std::string_view view(const char* data, size_t size) {
  // With size 0 the pointer is not looked at, so null is accepted as empty text.
  return size == 0 ? std::string_view() : std::string_view(data, size);
}

// The caller owns the copy; a failed allocation gives null, which the page reports.
char* hand_over(const std::string& text) {
  // The length is not returned, so the caller finds the end by the added terminator.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

extern "C" {

LIBCLIENT_EXPORT char* lc_alloc(size_t size) {
  // malloc(0) may answer null, which would look like a failed allocation.
  return static_cast<char*>(std::malloc(size == 0 ? 1 : size));
}

LIBCLIENT_EXPORT void lc_release(char* buffer) {
  std::free(buffer);
}

LIBCLIENT_EXPORT char* lc_new(const char* class_name, size_t class_name_size, const char* args,
                              size_t args_size) {
  return hand_over(registry().create(view(class_name, class_name_size), view(args, args_size)));
}

LIBCLIENT_EXPORT char* lc_call(uint32_t handle, const char* method, size_t method_size,
                               const char* arg, size_t arg_size) {
  return hand_over(registry().call(handle, view(method, method_size), view(arg, arg_size)));
}

LIBCLIENT_EXPORT void lc_delete(uint32_t handle) {
  registry().remove(handle);
}

LIBCLIENT_EXPORT char* lc_function(const char* name, size_t name_size, const char* arg,
                                   size_t arg_size) {
  return hand_over(registry().function(view(name, name_size), view(arg, arg_size)));
}

}  // extern "C"
