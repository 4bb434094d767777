/*
 * Builds the JSON scripts that the fake adapter plays, as a thin layer over the harness's own
 * script helpers. Small builders make single steps or bare lines, others combine them into the
 * step lists of a request or a streamed message, and adapter_script() puts such a list before the
 * result of the turn and returns the whole script as text.
 */
#include "adapter_script.hpp"

#include "harness/runtime/fake_script.hpp"

namespace orbivel_e2e {

namespace json = support::json;
namespace fake = orbivel_agent::harness::runtime::testing;

json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  return fake::object(members);
}
json::Value array(std::initializer_list<json::Value> elements) {
  return fake::array(elements);
}

// Wrapped by send, this is a step of its own; item_line() gives the bare line, which burst()
// takes.
json::Value item(std::string id, std::string kind, std::string status) {
  return fake::send(fake::item(std::move(id), std::move(kind), std::move(status)));
}

json::Value item_line(std::string id, std::string kind, std::string status) {
  return fake::item(std::move(id), std::move(kind), std::move(status));
}

json::Value content_line(std::string item_id, std::string text) {
  return fake::content(std::move(item_id), std::move(text));
}

json::Value burst(std::vector<json::Value> lines) {
  return object(
      {{"do", "burst"}, {"values", json::Value(json::Array(lines.begin(), lines.end()))}});
}

// `id` is copied into the request, not moved, because the await_reply step needs the same id to
// match the reply.
std::vector<json::Value> ask(std::string method, std::string id, json::Value params) {
  return {fake::adapter_asks(std::move(method), id, std::move(params)),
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

// With `deltas` 2 the steps are running, "word0 ", "word1 ", completed; with 0 only the first and
// last remain.
std::vector<json::Value> streamed_message(int deltas) {
  std::vector<json::Value> steps{item("m1", "message", "running")};
  for (int i = 0; i < deltas; ++i) {
    steps.push_back(fake::send(fake::content("m1", "word" + std::to_string(i) + " ")));
  }
  steps.push_back(item("m1", "message", "completed"));
  return steps;
}

// The steps go under "before", so they are played ahead of the "end_turn" result.
std::string adapter_script(const std::vector<json::Value>& steps) {
  json::Array before(steps.begin(), steps.end());
  json::Value script =
      fake::adapter_script(object({{"delay_ms", 1},
                                   {"before", json::Value(std::move(before))},
                                   {"result", object({{"stopReason", "end_turn"}})}}));
  // An agent started again resumes "p1" with the state it stored.
  script["methods"]["resume_session"] =
      fake::result(object({{"schemaVersion", 1}, {"bytes", "s1"}}));
  return fake::text_of(script);
}

}  // namespace orbivel_e2e
