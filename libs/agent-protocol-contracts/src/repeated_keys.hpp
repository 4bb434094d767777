// Reading discovery records the way their peers write and read them: a key the record knows
// fails the record when given twice, while a key it does not know is skipped however often it
// occurs. The JSON parser refuses every repeated key, so a text it refuses for a repeat is read
// once more with repeats allowed, and each repeated key is then checked against the record.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/expected.hpp"
#include "support/json/error.hpp"
#include "support/json/record.hpp"

namespace agent_protocol_contracts::discovery::detail {

// One step from a value to a member (by key) or an element (by index).
struct PathStep {
  std::string key;
  std::size_t index = 0;
  bool is_key = false;
};

// A member key given again in one object: the path to that object, the key, and how many bytes
// of the text had been read at the end of its first repeat (where the parser reports it).
struct RepeatedKey {
  std::vector<PathStep> object_path;
  std::string key;
  std::size_t consumed = 0;
};

// The first repeat of each key in each object of a text that parses when repeats are allowed.
std::vector<RepeatedKey> find_repeated_keys(std::string_view text);

// Marks each repeated member of the value parsed with repeats allowed (where the last of them
// won), so that a reader which reaches the member fails there.
void mark_repeats(support::json::Value& root, const std::vector<RepeatedKey>& repeats);

// The error a repeated known key gives, at the repeat's position.
support::json::Error repeated_key_error(std::string_view text, const RepeatedKey& repeat);

// Whether `path` lies at or below the member `repeat` names.
bool is_under(const std::vector<support::json::Reader::Segment>& path, const RepeatedKey& repeat);

template <typename T>
support::Expected<T, support::json::Error> read_text_skipping_unknown_repeats(
    std::string_view text) {
  namespace json = support::json;
  auto strict = json::read_text<T>(text);
  if (strict || strict.error().kind != json::ErrorKind::duplicate_key) return strict;

  json::ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  auto value = json::parse(text, lenient);
  SUPPORT_RETURN_IF_ERROR(value);
  const auto repeats = find_repeated_keys(text);
  mark_repeats(*value, repeats);

  json::Reader reader(true);
  T out{};
  auto ok = json::read_into(*value, out, reader);
  if (ok) return out;
  for (const auto& repeat : repeats) {
    if (is_under(reader.failure_path(), repeat)) {
      return support::unexpected(repeated_key_error(text, repeat));
    }
  }
  json::Error error = std::move(ok).error();
  json::detail::place_error(text, reader, error);
  return support::unexpected(std::move(error));
}

}  // namespace agent_protocol_contracts::discovery::detail
