/*
 * Describes the host that packages are matched against. agent_host fills in fixed platform,
 * version and capability values and takes the signing keys and the signature rule from build
 * settings; Package::compatible then compares a package with the result.
 */
#include "orbivel_adapter_manager/catalog/host.hpp"

#include <string_view>

#include "support/encoding/hex.hpp"

#ifndef ORBIVEL_ADAPTER_TRUSTED_KEYS
// Used only when the build does not define the macro itself; the same holds for the signature
// setting below.
#define ORBIVEL_ADAPTER_TRUSTED_KEYS ""
#endif
#ifndef ORBIVEL_ADAPTER_REQUIRE_SIGNATURES
#define ORBIVEL_ADAPTER_REQUIRE_SIGNATURES 0
#endif

namespace orbivel_adapter_manager::catalog {
namespace {

// "id=64hex,id=64hex"; the build checks the form, so nothing here can fail on a good build.
std::map<std::string, SigningPublicKey> built_in_keys(std::string_view setting) {
  std::map<std::string, SigningPublicKey> keys;
  while (!setting.empty()) {
    auto comma = setting.find(',');
    std::string_view entry = setting.substr(0, comma);
    // Moves past the entry before it is examined, so the continue statements below cannot loop
    // forever. Without a comma the rest is the last entry.
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    auto bytes = support::encoding::hex_decode(entry.substr(equals + 1));
    if (!bytes || bytes->size() != 32) continue;
    SigningPublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // If an id is repeated, emplace keeps the first key.
    keys.emplace(std::string(entry.substr(0, equals)), key);
  }
  return keys;
}

}  // namespace

Host agent_host() {
  Host host;
  host.platform = "linux-x64";
  // validate_preparation makes every package with a prepared runtime require
  // "runtime.preparation.v1", so dropping it here would rule all of them out.
  host.capabilities = {"approvals", "questions", "runtime.preparation.v1", "stream.text"};
  host.trusted_keys = built_in_keys(ORBIVEL_ADAPTER_TRUSTED_KEYS);
  host.bridge_version = 2;
  host.grammar_version = 1;
  host.require_signatures = ORBIVEL_ADAPTER_REQUIRE_SIGNATURES != 0;
  return host;
}

}  // namespace orbivel_adapter_manager::catalog
