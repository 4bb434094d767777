/*
 * Turns a page's frame into a Request and builds the frames that answer it. Reading goes from the
 * outside in: the head is split from the raw body, parsed, and its id taken before its other keys
 * are checked, so that later refusals can carry that id. Bridge::read answers a refusal that has
 * an id and only logs one without. The answer builders join text without parsing it.
 */
#include "bridge/messages.hpp"

#include "shell/ipc.hpp"

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::bridge {

namespace {

// Ids are the page's numbers; above 2^53 JavaScript could not have meant them exactly.
constexpr std::uint64_t max_id = (std::uint64_t{1} << 53);

// Requests are small: arguments, or a raw body of at most an attachment's size.
constexpr std::uint32_t max_depth = 64;

support::Expected<Request, BadRequest> refuse(std::optional<std::uint64_t> id,
                                              std::string message) {
  return support::unexpected(BadRequest{id, std::move(message)});
}

}  // namespace

support::Expected<Request, BadRequest> read_request(std::string_view message, bool binary) {
  std::string_view text = message;
  std::optional<std::string_view> body;
  if (binary) {
    // Only the first line break splits the frame, so the body may hold more of them. A frame
    // ending right after the break has an empty body, which is still a body, unlike a text
    // request's.
    const auto end = message.find('\n');
    if (end == std::string_view::npos) return refuse(std::nullopt, "The raw request has no head");
    text = message.substr(0, end);
    body = message.substr(end + 1);
  }
  support::json::ParseOptions options;
  options.max_depth = max_depth;
  auto parsed = support::json::parse(text, options);
  if (!parsed) return refuse(std::nullopt, "The request is not JSON: " + parsed.error().message());
  auto* object = parsed->if_object();
  if (!object) return refuse(std::nullopt, "The request is not an object");

  Request request;
  auto id = object->find("id");
  // The limit itself is accepted: 9007199254740992 passes and 9007199254740993 is refused.
  if (id == object->end() || !id->second.if_u64() || *id->second.if_u64() > max_id) {
    return refuse(std::nullopt, "The request has no id");
  }
  request.id = *id->second.if_u64();

  for (const auto& [key, value] : *object) {
    if (key != "id" && key != "cmd" && key != "args") {
      return refuse(request.id, "The request has an unknown key " + key);
    }
  }
  auto cmd = object->find("cmd");
  if (cmd == object->end() || !cmd->second.if_string()) {
    return refuse(request.id, "The request names no command");
  }
  request.command = *cmd->second.if_string();

  auto args = object->find("args");
  // Missing and null arguments both become an empty object, so the command receives an object
  // either way.
  if (args == object->end() || args->second.is_null()) {
    request.args = support::json::Object{};
  } else if (!args->second.is_object()) {
    return refuse(request.id, "The arguments of " + request.command + " are not an object");
  } else {
    // Moved, not copied: a socket's message is 64 KiB of numbers.
    request.args = std::move(args->second);
  }

  // Copied because the view points into the caller's message, while Bridge::take moves the request
  // on to the main thread.
  if (body) request.body = std::string(*body);
  return request;
}

// An id of 7 with the result null gives {"id":7,"ok":null}; an empty result would leave the frame
// invalid JSON.
std::string answer_ok(std::uint64_t id, std::string_view result_json) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":";
  out.append(result_json);
  out += '}';
  return out;
}

std::string answer_error(std::uint64_t id, std::string_view error_json) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"error\":";
  out.append(error_json);
  out += '}';
  return out;
}

std::string answer_bytes(std::uint64_t id, std::string_view bytes) {
  std::string out = "{\"id\":" + std::to_string(id) + "}\n";
  out.append(bytes);
  return out;
}

std::string answer_error_sentence(std::uint64_t id, std::string_view sentence) {
  return answer_error(id, shell::failure_text(support::Error("refused", std::string(sentence))));
}

}  // namespace orbivel_desktop::bridge
