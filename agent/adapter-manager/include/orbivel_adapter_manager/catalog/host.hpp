// What this agent offers to adapter packages; packages are checked against it before they are
// offered, installed or launched. Built once, then only read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace orbivel_adapter_manager::catalog {

using SigningPublicKey = std::array<std::uint8_t, 32>;  // compressed Ed25519 point

struct Host {
  std::string platform;                // "linux-x64"
  std::set<std::string> capabilities;  // host capability names offered to adapters
  std::map<std::string, SigningPublicKey> trusted_keys;  // key id to public key
  std::uint32_t bridge_version = 0;
  std::uint32_t grammar_version = 0;
  bool require_signatures = false;  // packages and runtime downloads must be signed
};

// This agent as an installation target. The trusted keys and whether signatures are required
// are build settings (ORBIVEL_ADAPTER_TRUSTED_KEYS, ORBIVEL_ADAPTER_REQUIRE_SIGNATURES): by
// default no key is trusted and the catalog's digest is what vouches for a download.
Host agent_host();

}  // namespace orbivel_adapter_manager::catalog
