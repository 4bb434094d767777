// The bridge's wire: what a page sends over its socket and what goes back.
//
//   page -> bridge  {"id": n, "cmd": "<name>", "args": {...}}   ("body": base64 for a raw body)
//   bridge -> page  {"id": n, "ok": <result>} or {"id": n, "error": <error>}
//                   {"id": n, "body": base64} for the raw answer of a raw-body call
//                   [item, ...]   channel items and events, as the shell's batches
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/expected.hpp"
#include "support/json/value.hpp"

namespace orbivel_desktop::bridge {

struct Request {
  std::uint64_t id = 0;
  std::string command;
  support::json::Value args;        // an object
  std::optional<std::string> body;  // the decoded raw body of a raw-body call
};

// A frame that is not a request: with its id when one could be read, so the page still gets
// an answer.
struct BadRequest {
  std::optional<std::uint64_t> id;
  std::string message;
};

support::Expected<Request, BadRequest> read_request(std::string_view text);

// `result_json` and `error_json` are JSON texts, written into the answer as they are.
std::string answer_ok(std::uint64_t id, std::string_view result_json);
std::string answer_error(std::uint64_t id, std::string_view error_json);
// A raw answer: the bytes, base64.
std::string answer_bytes(std::uint64_t id, std::string_view bytes);
// `sentence` written as a JSON string.
std::string answer_error_sentence(std::uint64_t id, std::string_view sentence);

}  // namespace orbivel_desktop::bridge
