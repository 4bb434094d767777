// The bridge's wire: what a page sends over its socket and what goes back.
//
//   page -> bridge  {"id": n, "cmd": "<name>", "args": {...}}              text
//                   the same request, "\n", then the raw body's bytes       binary
//   bridge -> page  {"id": n, "ok": <result>} or {"id": n, "error": <error>}  text
//                   {"id": n}, "\n", then the bytes of a raw answer          binary
//                   [item, ...]   channel items and events, as the shell's batches  text
// The request's JSON holds no line break of its own (JSON writes them escaped), so its end is
// the first one.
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
  std::optional<std::string> body;  // the raw body of a binary request
};

// A frame that is not a request: with its id when one could be read, so the page still gets
// an answer.
struct BadRequest {
  std::optional<std::uint64_t> id;
  std::string message;
};

// A message from the page: a text request, or a binary one with its raw body.
support::Expected<Request, BadRequest> read_request(std::string_view message, bool binary = false);

// `result_json` and `error_json` are JSON texts, written into the answer as they are.
std::string answer_ok(std::uint64_t id, std::string_view result_json);
std::string answer_error(std::uint64_t id, std::string_view error_json);
// A raw answer, sent binary: its head, then the bytes.
std::string answer_bytes(std::uint64_t id, std::string_view bytes);
// A refusal by the bridge or the shell: `sentence` in the shell's failure shape, code "refused".
std::string answer_error_sentence(std::uint64_t id, std::string_view sentence);

}  // namespace orbivel_desktop::bridge
