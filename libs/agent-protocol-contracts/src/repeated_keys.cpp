/*
 * Supports reading records whose text repeats a key. A scanner walks the raw text and records
 * where a key recurs within one object, mark_repeats replaces those members in the parsed value
 * with something no discovery record can read, and is_under tells whether a failed read stopped at
 * one of them. repeated_key_error then builds the error from the recorded position. The scanner
 * needs text that already parsed with repeats allowed, because it does not check the syntax
 * itself.
 */
#include "repeated_keys.hpp"

#include <set>

namespace agent_protocol_contracts::discovery::detail {
namespace json = support::json;
namespace {

// Walks a text already known to be valid JSON; only keys and nesting matter here.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::vector<RepeatedKey> run() {
    value();
    // Moves the findings out, so a Scanner is good for one run.
    return std::move(found_);
  }

 private:
  void skip_space() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      ++i_;
    }
  }

  // The decoded text of the string token at i_, through the parser so escapes read alike.
  std::string string() {
    // start stays on the opening quote, so the slice parsed below is a complete JSON string. A
    // backslash advances by two, which keeps an escaped quote from ending it: "a\"b" is taken as
    // six characters.
    const std::size_t start = i_++;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;
    auto decoded = json::parse(t_.substr(start, i_ - start));
    const std::string* s = decoded ? decoded->if_string() : nullptr;
    return s ? *s : std::string();
  }

  void value() {
    skip_space();
    if (i_ >= t_.size()) return;
    switch (t_[i_]) {
      case '{':
        object();
        break;
      case '[':
        array();
        break;
      case '"':
        string();
        break;
      default:
        // Numbers, true, false and null hold no keys, so they are skipped up to the next
        // delimiter.
        while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
               t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r') {
          ++i_;
        }
    }
  }

  void object() {
    ++i_;
    // Both sets belong to this one object, so the same key in a nested or neighbouring object is
    // no repeat.
    std::set<std::string, std::less<>> seen;
    std::set<std::string, std::less<>> repeated;
    skip_space();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return;
    }
    while (i_ < t_.size()) {
      skip_space();
      std::string key = string();
      // One mark per key and object is enough, however often the key repeats.
      if (!seen.insert(key).second && repeated.insert(key).second) {
        // path_ still names the enclosing object, as the key is pushed only below. i_ is just past
        // the closing quote: in {"a":1,"a":2} the recorded offset is 10.
        found_.push_back(RepeatedKey{path_, key, i_});
      }
      skip_space();
      ++i_;  // ':'
      // Moves key, so this must follow its last use above.
      path_.push_back(PathStep{std::move(key), 0, true});
      value();
      path_.pop_back();
      skip_space();
      // The increment consumes a comma as well as the closing brace; after a comma the loop reads
      // the next key.
      if (i_ < t_.size() && t_[i_++] == '}') return;
    }
  }

  void array() {
    ++i_;
    skip_space();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return;
    }
    for (std::size_t index = 0; i_ < t_.size(); ++index) {
      path_.push_back(PathStep{{}, index, false});
      value();
      path_.pop_back();
      skip_space();
      if (i_ < t_.size() && t_[i_++] == ']') return;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<PathStep> path_;
  std::vector<RepeatedKey> found_;
};

bool same_step(const json::Reader::Segment& a, const PathStep& b) {
  return a.is_key == b.is_key && (a.is_key ? a.key == b.key : a.index == b.index);
}

}  // namespace

std::vector<RepeatedKey> find_repeated_keys(std::string_view text) {
  return Scanner(text).run();
}

void mark_repeats(json::Value& root, const std::vector<RepeatedKey>& repeats) {
  for (const auto& repeat : repeats) {
    // A repeat inside a member that was itself repeated and overwritten has no place left.
    json::Value* at = &root;
    for (const auto& segment : repeat.object_path) {
      if (!at) break;
      if (segment.is_key) {
        json::Object* o = at->if_object();
        const auto it = o ? o->find(segment.key) : json::Object::iterator{};
        // A null pointer ends the walk, for instance when the earlier object was overwritten by a
        // number.
        at = o && it != o->end() ? &it->second : nullptr;
      } else {
        json::Array* a = at->if_array();
        at = a && segment.index < a->size() ? &(*a)[segment.index] : nullptr;
      }
    }
    json::Object* o = at ? at->if_object() : nullptr;
    const auto member = o ? o->find(repeat.key) : json::Object::iterator{};
    // o is tested first because member can be compared with o->end() only when there is an object.
    if (!o || member == o->end()) continue;
    // No record, list, text, number or enumeration of the discovery records reads this value,
    // so a reader that reaches the member fails at it.
    json::Object marker;
    marker.emplace("\x01repeated", json::Value());
    member->second = json::Value(std::move(marker));
  }
}

json::Error repeated_key_error(std::string_view text, const RepeatedKey& repeat) {
  json::Error error;
  error.kind = json::ErrorKind::duplicate_key;
  error.detail = "duplicate field `" + repeat.key + "`";
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < repeat.consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error.line = line;
  error.column = repeat.consumed - line_start;
  return error;
}

bool is_under(const std::vector<json::Reader::Segment>& path, const RepeatedKey& repeat) {
  // The path needs one step more than object_path, for the member itself; this also keeps the
  // index into path below in range. Further steps are allowed, so failures deeper inside the
  // member match too.
  if (path.size() < repeat.object_path.size() + 1) return false;
  for (std::size_t i = 0; i < repeat.object_path.size(); ++i) {
    if (!same_step(path[i], repeat.object_path[i])) return false;
  }
  const auto& member = path[repeat.object_path.size()];
  return member.is_key && member.key == repeat.key;
}

}  // namespace agent_protocol_contracts::discovery::detail
