// The pool key of one adapter launch: the adapter id and a fingerprint of what is started.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "harness/config.hpp"

namespace orbivel_agent::harness {

struct RuntimeKey {
  std::string provider;     // the configuration's adapter id
  std::string fingerprint;  // 16 lowercase hexadecimal digits

  // SipHash-1-3 (zero keys) over program, arguments, working directory and environment;
  // spellings of one working directory (trailing "/", doubled "/", "." pieces) agree.
  static RuntimeKey with_environment(const HarnessConfig& config, const Environment& environment);

  bool operator==(const RuntimeKey&) const = default;
};

struct RuntimeKeyHash {
  std::size_t operator()(const RuntimeKey& key) const {
    return std::hash<std::string>{}(key.provider) * 31 + std::hash<std::string>{}(key.fingerprint);
  }
};

}  // namespace orbivel_agent::harness
