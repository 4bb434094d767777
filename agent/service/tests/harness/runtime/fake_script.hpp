// Scripts for the fake adapter that the runtime tests and their helper programs hand it: the
// JSON building blocks, what the fake says, and a whole adapter that creates session "p1".
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "support/json/value.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::harness::runtime::testing {

namespace json = support::json;

inline json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [key, value] : members) o.insert_or_assign(key, value);
  return json::Value(std::move(o));
}
inline json::Value array(std::initializer_list<json::Value> elements) {
  return json::Value(json::Array(elements));
}

// --- what the fake adapter says ---

inline json::Value notification(std::string method, json::Value params) {
  return object({{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
}
inline json::Value send(json::Value value) {
  return object({{"do", "send"}, {"value", std::move(value)}});
}
// A "content" delta for an item of the provider session "p1".
inline json::Value content(std::string item_id, std::string text, std::string channel = "text") {
  return notification("content", object({{"providerSessionId", "p1"},
                                         {"itemId", std::move(item_id)},
                                         {"channel", std::move(channel)},
                                         {"text", std::move(text)}}));
}
// An "item" of the turn being started (the start request's own turn id).
inline json::Value item(std::string id, std::string kind, std::string status,
                        std::optional<json::Value> body = std::nullopt) {
  json::Value it =
      object({{"id", std::move(id)}, {"kind", std::move(kind)}, {"status", std::move(status)}});
  if (body) it["body"] = *body;
  return notification(
      "item",
      object({{"providerSessionId", "p1"}, {"turnId", "$params.turnId"}, {"item", std::move(it)}}));
}
// A notification the tests wait for: the fake says it reached a point of its script.
inline json::Value marker(std::string name) {
  return send(notification("fake/" + name, object({})));
}

inline json::Value result(json::Value value) {
  return object({{"result", std::move(value)}});
}

inline json::Value initialize_result(json::Value capabilities) {
  return result(object({{"protocol", object({{"min", 2}, {"max", 2}})},
                        {"grammar", 1},
                        {"adapter", object({{"id", "fake"},
                                            {"displayName", "Fake adapter"},
                                            {"version", "1.0.0"},
                                            {"harnessKind", "fake"}})},
                        {"capabilities", std::move(capabilities)}}));
}

// An adapter that enforces both permission modes, creates session "p1" and answers every
// start_turn with `start_turn` (by default at once, stop reason "end_turn").
inline json::Value adapter_script(json::Value start_turn = result(object({{"stopReason",
                                                                           "end_turn"}})),
                                  json::Value capabilities = array({"permission.policy.v1"})) {
  auto mode = [](const char* name) {
    return object({{"mode", name}, {"supported", true}, {"applicationBoundary", "workspace"}});
  };
  json::Object methods;
  methods["initialize"] = initialize_result(std::move(capabilities));
  methods["permission_modes"] =
      result(object({{"modes", array({mode("ask"), mode("full_access")})}}));
  methods["create_session"] =
      result(object({{"providerSessionId", "p1"},
                     {"state", object({{"schemaVersion", 1}, {"bytes", "s1"}})},
                     {"models", array({})}}));
  methods["apply_permission_policy"] = result(object({{"mode", "$params.mode"},
                                                      {"providerId", "fake"},
                                                      {"providerVersion", "1.0.0"},
                                                      {"executionScope", "workspace"},
                                                      {"approvalBehavior", "ask"}}));
  methods["list_models"] = result(object({{"models", array({})}}));
  methods["start_turn"] = std::move(start_turn);
  methods["cancel_turn"] = object({{"result", nullptr}, {"after", array({marker("cancelled")})}});
  return object({{"methods", json::Value(std::move(methods))}});
}

inline std::string text_of(const json::Value& v) {
  return json::to_text(v);
}

// A request of the adapter (an approval or a question) for the turn being started.
inline json::Value adapter_asks(std::string method, std::string id, json::Value params) {
  params["providerSessionId"] = "p1";
  params["turnId"] = "$params.turnId";
  return send(object({{"jsonrpc", "2.0"},
                      {"id", std::move(id)},
                      {"method", std::move(method)},
                      {"params", std::move(params)}}));
}

}  // namespace orbivel_agent::harness::runtime::testing
