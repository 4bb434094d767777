// Scripts for the fake adapter that the end-to-end tests and benchmarks install as an adapter:
// a turn is a list of steps (items, streamed content, requests to the agent) that the adapter
// plays before it ends the turn.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/json/value.hpp"

namespace orbivel_e2e {

support::json::Value object(
    std::initializer_list<std::pair<std::string, support::json::Value>> members);
support::json::Value array(std::initializer_list<support::json::Value> elements);

// An item of the running turn of provider session "p1".
support::json::Value item(std::string id, std::string kind, std::string status);
// The same item and a content delta as the adapter's lines, for a `burst`.
support::json::Value item_line(std::string id, std::string kind, std::string status);
support::json::Value content_line(std::string item_id, std::string text);
// The lines in one write of the adapter: the agent reads them together, with no pause between.
support::json::Value burst(std::vector<support::json::Value> lines);
// A request to the agent, then the wait for the agent's reply to it.
std::vector<support::json::Value> ask(std::string method, std::string id,
                                      support::json::Value params);
// An approval with the options "allow_once" and "deny", and a question with "a" and "b".
std::vector<support::json::Value> approval();
std::vector<support::json::Value> question();
// A message streamed in `deltas` pieces.
std::vector<support::json::Value> streamed_message(int deltas);

// An adapter that enforces both permission modes, creates (or resumes) provider session "p1"
// and plays `steps` in every turn before it ends the turn with "end_turn".
std::string adapter_script(const std::vector<support::json::Value>& steps);

}  // namespace orbivel_e2e
