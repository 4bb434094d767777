// A package that passes every rule and suits the agent's host, as a JSON value that tests
// change one member at a time.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "orbivel_adapter_manager/catalog/catalog.hpp"
#include "support/json/parse.hpp"
#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace orbivel_adapter_manager::testing {

inline support::json::Value valid_package_value() {
  auto v = support::json::parse(R"({
    "schema_version": 2, "id": "codex", "provider": "codex", "display_name": "Codex",
    "description": "A coding agent", "version": "1.2.3", "platform": "linux-x64",
    "compatibility": {"bridge": {"min": 1, "max": 2}, "grammar": {"min": 1, "max": 1},
                      "required_host_capabilities": ["stream.text", "approvals"]},
    "url": "https://example.com/codex.tar.gz", "archive_bytes": 1024,
    "verification": {"sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                     "signature": null},
    "entrypoint": {"executable": "bin/adapter", "args": ["--serve", ""], "required_files": []},
    "runtime": {"name": "codex", "version": "0.162.1", "executable": "runtime/codex",
                "environment_variable": "CODEX_BIN", "required_files": ["runtime/lib.so"]},
    "authentication": ["browser", "api_key"],
    "notices": ["NOTICE.md"]
  })");
  return *v;
}

// The member at a path of keys, created as an object where missing.
inline support::json::Value& at(support::json::Value& v,
                                std::initializer_list<std::string_view> path) {
  support::json::Value* p = &v;
  for (std::string_view key : path) p = &(*p)[key];
  return *p;
}

// A JSON text the test wrote itself, as a value.
inline support::json::Value parsed(std::string_view text) {
  return *support::json::parse(text);
}

inline std::string text_of(const support::json::Value& v) {
  return support::json::to_text(v);
}

inline catalog::Package package_of(const support::json::Value& v) {
  return *catalog::read_package_text(text_of(v));
}

inline std::string catalog_text(std::initializer_list<support::json::Value> packages,
                                std::string_view support = R"({"status":"supported"})") {
  std::string text = R"({"agent_support":)" + std::string(support) + R"(,"adapters":[)";
  bool first = true;
  for (const auto& p : packages) {
    if (!first) text += ",";
    first = false;
    text += text_of(p);
  }
  return text + "]}";
}

}  // namespace orbivel_adapter_manager::testing
