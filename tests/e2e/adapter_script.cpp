#include "adapter_script.hpp"

#include "support/json/write.hpp"

namespace orbivel_e2e {

namespace json = support::json;

namespace {

json::Value send(json::Value value) {
  return object({{"do", "send"}, {"value", std::move(value)}});
}
json::Value notification(std::string method, json::Value params) {
  return object({{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
}
json::Value content(std::string item_id, std::string text) {
  return send(notification("content", object({{"providerSessionId", "p1"},
                                              {"itemId", std::move(item_id)},
                                              {"channel", "text"},
                                              {"text", std::move(text)}})));
}

}  // namespace

json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [key, value] : members) o.insert_or_assign(key, value);
  return json::Value(std::move(o));
}
json::Value array(std::initializer_list<json::Value> elements) {
  return json::Value(json::Array(elements));
}
json::Value item(std::string id, std::string kind, std::string status) {
  return send(notification("item", object({{"providerSessionId", "p1"},
                                           {"turnId", "$params.turnId"},
                                           {"item", object({{"id", std::move(id)},
                                                            {"kind", std::move(kind)},
                                                            {"status", std::move(status)}})}})));
}
std::vector<json::Value> ask(std::string method, std::string id, json::Value params) {
  params["providerSessionId"] = "p1";
  params["turnId"] = "$params.turnId";
  return {send(object({{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", std::move(method)},
                       {"params", std::move(params)}})),
          object({{"do", "await_reply"}, {"id", id}})};
}
std::vector<json::Value> approval() {
  return ask("request_approval", "a1",
             object({{"toolCallId", "call-1"},
                     {"title", "Run ls"},
                     {"options", array({"allow_once", "deny"})}}));
}
std::vector<json::Value> question() {
  return ask("request_question", "q1",
             object({{"prompt", "Which?"},
                     {"options", array({"a", "b"})},
                     {"multiple", false},
                     {"allowCustom", true}}));
}
std::vector<json::Value> streamed_message(int deltas) {
  std::vector<json::Value> steps{item("m1", "message", "running")};
  for (int i = 0; i < deltas; ++i) steps.push_back(content("m1", "word" + std::to_string(i) + " "));
  steps.push_back(item("m1", "message", "completed"));
  return steps;
}

std::string adapter_script(const std::vector<json::Value>& steps) {
  auto mode = [](const char* name) {
    return object({{"mode", name}, {"supported", true}, {"applicationBoundary", "workspace"}});
  };
  auto result = [](json::Value value) { return object({{"result", std::move(value)}}); };
  json::Array before(steps.begin(), steps.end());
  json::Object methods;
  methods["initialize"] = result(object({{"protocol", object({{"min", 2}, {"max", 2}})},
                                         {"grammar", 1},
                                         {"adapter", object({{"id", "fake"},
                                                             {"displayName", "Fake adapter"},
                                                             {"version", "1.0.0"},
                                                             {"harnessKind", "fake"}})},
                                         {"capabilities", array({"permission.policy.v1"})}}));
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
  methods["start_turn"] = object({{"delay_ms", 1},
                                  {"before", json::Value(std::move(before))},
                                  {"result", object({{"stopReason", "end_turn"}})}});
  return json::to_text(object({{"methods", json::Value(std::move(methods))}}));
}

}  // namespace orbivel_e2e
