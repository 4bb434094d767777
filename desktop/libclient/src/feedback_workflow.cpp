/*
 * Runs a feedback form from opening to receipt. dispatch routes a JSON event to a handler, which
 * edits the form and appends effects for the host, and raises the revision when the snapshot
 * differs afterwards. Collecting diagnostics, picking files and sending are separate jobs, each
 * with a running flag and a token that results and timers must match. When a job ends, its token
 * is released, and files that are no longer needed are discarded by id. Diagnostics are rebuilt
 * from known members and redacted before they enter the state.
 */
#include "libclient/feedback_workflow.hpp"

#include <algorithm>
#include <utility>

#include "support/encoding/utf8.hpp"
#include "support/encoding/uuid.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace {

using support::json::Array;
using support::json::Object;

constexpr std::string_view kUnavailable = "Feedback is unavailable in this build.";
constexpr std::string_view kLimits =
    "Attach up to 5 files, 10 MiB each and 25 MiB total, including conversation history.";
constexpr std::string_view kReadFailed = "Couldn’t read the selected files. Choose them again.";
constexpr std::string_view kPickTimeout = "File selection took too long. Choose files again.";
constexpr std::string_view kTooLarge =
    "This report is too large. Shorten its description or exclude diagnostics.";
constexpr std::string_view kRefused =
    "The service couldn’t accept this report. Close this form to revise it.";
constexpr std::string_view kConflict =
    "This report conflicts with a previous submission. Close this form to start a new report.";
constexpr std::string_view kTooMany = "Too many reports. Wait a moment, then retry this report.";
constexpr std::string_view kUnconfirmed =
    "Your report wasn’t confirmed. Check your connection and retry the same report.";
constexpr std::string_view kSendTimeout =
    "Your report wasn’t confirmed. Retry sends the same report.";
constexpr std::string_view kEmailError = "Enter a valid email address, or leave it empty.";
constexpr std::string_view kTokenExhausted = "feedback token exhausted";
constexpr std::string_view kRevisionExhausted = "feedback revision exhausted";

// The page holds numbers exactly up to 2^53.
constexpr std::uint64_t kFeedbackCounterLimit = (std::uint64_t{1} << 53) - 1;

// The redaction patterns, written as matchers rather than std::regex: the module has no locale
// (std::regex would pull one in), and each pattern is a short scan. Each answers where a match
// that starts at `at` ends, or nothing.
using Matcher = std::optional<std::size_t> (*)(std::string_view text, std::size_t at);

// Plain ASCII. Bytes of multi-byte UTF-8 characters aren't word characters, so a secret directly
// after an accented letter still starts at a boundary.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_token_char(char c) {
  return is_word(c) || c == '-';
}
// True where a word starts or ends; the two ends of the text count as non-word. Most matchers need
// it so that they don't fire in the middle of a longer word.
bool at_boundary(std::string_view text, std::size_t at) {
  const bool before = at > 0 && is_word(text[at - 1]);
  const bool after = at < text.size() && is_word(text[at]);
  return before != after;
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Whether `word` (lower case) is at `at`, ignoring case.
bool has(std::string_view text, std::size_t at, std::string_view word) {
  // at must not exceed the text's size, or the unsigned subtraction would wrap and the test would
  // let the loop read outside the text.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}
template <typename Predicate>
std::size_t run(std::string_view text, std::size_t at, Predicate keep) {
  while (at < text.size() && keep(text[at])) ++at;
  // Returns at unchanged when nothing fits, which is how the matchers recognise an empty run.
  return at;
}
bool value_char(char c) {
  return !is_space(c) && c != ',' && c != ';' && c != '"' && c != '\'';
}

// qzl1. qzg1. qzg2. qzr1. qzw1. qze1. and what follows up to white space or a separator.
std::optional<std::size_t> own_token(std::string_view text, std::size_t at) {
  if (!at_boundary(text, at)) return std::nullopt;
  for (std::string_view prefix : {"qzl1.", "qzg1.", "qzg2.", "qzr1.", "qzw1.", "qze1."}) {
    if (!has(text, at, prefix)) continue;
    const std::size_t end = run(text, at + prefix.size(), value_char);
    // The prefix alone isn't a match. In "qzl1.ab," the prefix ends at 5 and the match at 7,
    // leaving the comma in place.
    if (end > at + prefix.size()) return end;
  }
  return std::nullopt;
}

// A word of exactly 64 hexadecimal digits: the owner token.
std::optional<std::size_t> owner_token(std::string_view text, std::size_t at) {
  if (!at_boundary(text, at)) return std::nullopt;
  const std::size_t end = run(text, at, is_hex);
  // Longer runs don't match at all: 65 digits fail the count here, and starting at the second
  // digit fails the boundary test. A 64-digit run followed by another word character is rejected
  // as well.
  if (end - at != 64 || (end < text.size() && is_word(text[end]))) return std::nullopt;
  return end;
}

// Needs white space and then a value. In "Bearer abc, x" the value starts at 7 and the match ends
// at 10. Quotes count as part of the value here, unlike in value_char.
std::optional<std::size_t> bearer(std::string_view text, std::size_t at) {
  if (!has(text, at, "bearer")) return std::nullopt;
  const std::size_t spaces = run(text, at + 6, is_space);
  if (spaces == at + 6) return std::nullopt;
  const std::size_t end =
      run(text, spaces, [](char c) { return !is_space(c) && c != ',' && c != ';'; });
  if (end == spaces) return std::nullopt;
  return end;
}

// Provider keys: the secret-key prefix "sk-" and the session-key prefix "sess-".
std::optional<std::size_t> provider_key(std::string_view text, std::size_t at) {
  if (!at_boundary(text, at)) return std::nullopt;
  for (std::string_view prefix : {"sk-", "sess-"}) {
    if (!has(text, at, prefix)) continue;
    // Hyphens and underscores belong to the key, so a key made of several hyphenated groups goes
    // as a whole.
    const std::size_t end = run(text, at + prefix.size(), is_token_char);
    if (end > at + prefix.size()) return end;
  }
  return std::nullopt;
}

// Three non-empty segments joined by dots, the first starting with "eyj" in either case. For
// "eyJab.cd.ef-" the dots are at 5 and 8, the last run ends at 12, and giving up the hyphen makes
// the match end at 11.
std::optional<std::size_t> web_token(std::string_view text, std::size_t at) {
  if (!at_boundary(text, at) || !has(text, at, "eyj")) return std::nullopt;
  const std::size_t first = run(text, at + 3, is_token_char);
  if (first == at + 3 || first >= text.size() || text[first] != '.') return std::nullopt;
  const std::size_t second = run(text, first + 1, is_token_char);
  if (second == first + 1 || second >= text.size() || text[second] != '.') return std::nullopt;
  std::size_t third = run(text, second + 1, is_token_char);
  // The match ends at a word boundary: trailing hyphens stay outside it.
  while (third > second + 1 && text[third - 1] == '-') --third;
  if (third == second + 1) return std::nullopt;
  return third;
}

// Matches a secret's name, an = or : sign and the value after it, with optional quotes and white
// space between. The match covers the name too, so the label disappears together with the value.
std::optional<std::size_t> named_secret(std::string_view text, std::size_t at) {
  if (!at_boundary(text, at)) return std::nullopt;
  std::optional<std::size_t> name_end;
  auto try_name = [&](std::string_view a, std::string_view b) {
    // The first name that fits wins, and later calls do nothing once name_end is set.
    if (name_end || !has(text, at, a)) return;
    std::size_t i = at + a.size();
    if (b.empty()) {
      name_end = i;
      return;
    }
    // The two halves of a name may be joined by an underscore, a hyphen or nothing, so api_key,
    // api-key and apikey all fit.
    if (i < text.size() && (text[i] == '_' || text[i] == '-')) {
      if (has(text, i + 1, b)) {
        name_end = i + 1 + b.size();
        return;
      }
    }
    if (has(text, i, b)) name_end = i + b.size();
  };
  try_name("token", "");
  try_name("api", "key");
  try_name("password", "");
  try_name("secret", "");
  try_name("authorization", "");
  try_name("access", "token");
  try_name("refresh", "token");
  if (!name_end) return std::nullopt;
  std::size_t i = *name_end;
  // Skips the closing quote of a quoted name, as in JSON. For api_key: "abc" the name ends at 7,
  // the value runs from 10 to 13, and the quote after it remains in the text.
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
  i = run(text, i, is_space);
  if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return std::nullopt;
  i = run(text, i + 1, is_space);
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
  const std::size_t end = run(text, i, value_char);
  if (end == i) return std::nullopt;
  return end;
}

// Takes everything up to white space, including the path and query. A bare scheme also matches,
// since no minimum length is asked after it.
std::optional<std::size_t> web_address(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (has(text, i, "https://")) {
    i += 8;
  } else if (has(text, i, "http://")) {
    i += 7;
  } else {
    return std::nullopt;
  }
  return run(text, i, [](char c) { return !is_space(c); });
}

std::optional<std::size_t> home_path(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (has(text, i, "/users/")) {
    i += 7;
  } else if (has(text, i, "/home/")) {
    i += 6;
  } else if (i < text.size() && is_letter(text[i]) && has(text, i + 1, ":\\users\\")) {
    // Nine characters: the drive letter and the eight of the text after it.
    i += 9;
  } else {
    return std::nullopt;
  }
  // The rest of the path goes as well, not just the user's name, because folder names can identify
  // someone too.
  const std::size_t end = run(text, i, [](char c) { return !is_space(c); });
  if (end == i) return std::nullopt;
  return end;
}

std::optional<std::size_t> email_address(std::string_view text, std::size_t at) {
  const std::size_t local = run(
      text, at, [](char c) { return is_word(c) || c == '.' || c == '%' || c == '+' || c == '-'; });
  if (local == at || local >= text.size() || text[local] != '@') return std::nullopt;
  const std::size_t domain = local + 1;
  const std::size_t end = run(text, domain, [](char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  // The longest domain whose last dot is followed by at least two letters.
  for (std::size_t dot = end; dot > domain + 1; --dot) {
    if (text[dot - 1] != '.') continue;
    const std::size_t letters = run(text, dot, is_letter);
    if (letters - dot >= 2) return letters;
  }
  return std::nullopt;
}

// In the order they apply. The system's own token forms come first: a relay proof or grant key
// pasted into an error text is as secret as any provider key.
constexpr Matcher kPatterns[] = {own_token,    owner_token, bearer,    provider_key, web_token,
                                 named_secret, web_address, home_path, email_address};

// Counts the bytes that begin a character, so a two-byte letter counts once. The form's length
// limits are in these units, not bytes.
std::size_t scalars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if (!support::encoding::is_utf8_continuation(c)) ++count;
  }
  return count;
}

// The first `limit` scalars of `text`.
std::string cut(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!support::encoding::is_utf8_continuation(text[i])) {
      // The cut falls just before a byte that starts a character, so a multi-byte sequence isn't
      // split. With a limit of 1, a two-byte letter followed by "a" keeps both bytes of the
      // letter.
      if (seen == limit) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// Trims Unicode white space, not just ASCII. Bytes that don't decode count as content and stop the
// trimming.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  auto white_at = [&](std::size_t at, std::size_t& length) {
    std::size_t i = at;
    auto scalar = support::encoding::next_scalar(text, i);
    length = i - at;
    return scalar && support::encoding::is_unicode_white_space(*scalar);
  };
  std::size_t length = 0;
  while (begin < end && white_at(begin, length)) begin += length;
  while (end > begin) {
    // Steps back over continuation bytes to the start of the last character, because decoding
    // works forwards only.
    std::size_t start = end - 1;
    while (start > begin && support::encoding::is_utf8_continuation(text[start])) --start;
    if (!white_at(start, length)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto scalar = support::encoding::next_scalar(text, i);
    // Broken UTF-8 is reported as white space, which makes email_error refuse such an address.
    if (!scalar || support::encoding::is_unicode_white_space(*scalar)) return true;
  }
  return false;
}

// Cut before redacting so the expressions see a bounded text, and again after, as a
// replacement can be longer than what it replaced.
std::string clean(std::string_view text, std::size_t limit) {
  return cut(redact_text(cut(text, limit)), limit);
}

using fields::effect;
using fields::flag_of;
using fields::number_of;
using fields::text_of;

std::optional<FeedbackFile> file_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* id = text_of(value, "id");
  const std::string* name = text_of(value, "name");
  const std::string* mime = text_of(value, "mime");
  auto bytes = number_of(value, "bytes");
  // The id must not be empty, since removal, discarding and duplicate checks go by it. The name
  // and type may be empty but must be present.
  if (!id || id->empty() || !name || !mime || !bytes) return std::nullopt;
  return FeedbackFile{*id, *name, *mime, *bytes};
}

Json file_json(const FeedbackFile& file) {
  return Json(Object{{"id", Json(file.id)},
                     {"name", Json(file.name)},
                     {"mime", Json(file.mime)},
                     {"bytes", Json(file.bytes)}});
}

Json ids_json(const std::vector<std::string>& ids) {
  Array out;
  for (const auto& id : ids) out.push_back(Json(id));
  return Json(std::move(out));
}

// Writes members two spaces deeper than their container. Scalars and empty containers go to the
// compact writer, so an empty array takes no lines of its own. No newline follows the last
// character.
void indent_into(const Json& value, int depth, std::string& out) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 2, ' ');
  if (const auto* object = value.if_object(); object && !object->empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : *object) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      support::json::write_string(key, out);
      out += ": ";
      indent_into(member, depth + 1, out);
    }
    out += "\n" + close + "}";
  } else if (const auto* array = value.if_array(); array && !array->empty()) {
    out += "[\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i) out += ",\n";
      out += pad;
      indent_into((*array)[i], depth + 1, out);
    }
    out += "\n" + close + "]";
  } else {
    support::json::write(value, out);
  }
}

}  // namespace

// Each pattern scans the output of the one before. "token=sk-abc" first becomes "token=[redacted]"
// through the provider pattern, and then the named pattern swallows the label and leaves a single
// "[redacted]".
std::string redact_text(std::string_view text) {
  std::string current(text);
  for (Matcher match : kPatterns) {
    std::string out;
    out.reserve(current.size());
    for (std::size_t i = 0; i < current.size();) {
      if (auto end = match(current, i)) {
        out += "[redacted]";
        // The scan resumes after the match. This makes progress because a matcher's answer lies
        // beyond i, and a matcher that accepted an empty match would loop here forever.
        i = *end;
      } else {
        out += current[i++];
      }
    }
    current = std::move(out);
  }
  return current;
}

// Copies just the listed members into a new object, so anything else the host supplied is dropped.
// Nothing is returned when the text is too long, isn't an object or has a member of the wrong
// type.
std::optional<Json> rebuild_diagnostics(std::string_view text) {
  if (text.size() > kFeedbackDiagnosticsLimit) return std::nullopt;
  auto parsed = support::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto section = [&](std::string_view name,
                     std::initializer_list<std::string_view> members) -> std::optional<Json> {
    const Json* given = parsed->find(name);
    Object out;
    // A missing section becomes an empty object. A section that is present but null is rejected,
    // whereas a null member within a section is skipped.
    if (!given) return Json(std::move(out));
    if (!given->is_object()) return std::nullopt;
    for (std::string_view member : members) {
      const Json* value = given->find(member);
      if (!value || value->is_null()) continue;
      if (!value->if_string()) return std::nullopt;
      out.emplace(std::string(member), Json(clean(*value->if_string(), 256)));
    }
    return Json(std::move(out));
  };
  auto client = section("client", {"platform", "app_version", "os", "screen", "connection_state"});
  auto agent =
      section("agent", {"version", "provider", "model", "adapter_version", "runtime_version"});
  if (!client || !agent) return std::nullopt;
  Array errors;
  if (const Json* given = parsed->find("errors")) {
    const auto* list = given->if_array();
    if (!list) return std::nullopt;
    for (const Json& item : *list) {
      if (!item.if_string()) return std::nullopt;
      // The first 20 entries are kept and the rest left out without an error. The type test comes
      // first, so a 21st entry that isn't a string still rejects the whole input.
      if (errors.size() == 20) break;
      errors.push_back(Json(clean(*item.if_string(), 4'000)));
    }
  }
  return Json(Object{{"client", std::move(*client)},
                     {"agent", std::move(*agent)},
                     {"errors", Json(std::move(errors))}});
}

std::string indented_json(const Json& value) {
  std::string out;
  indent_into(value, 0, out);
  return out;
}

// Sets fatal_ instead of going past the limit. Handlers carry on with the old value, and dispatch
// then throws their effects away and reports the exhaustion.
std::uint64_t FeedbackWorkflow::next_token() {
  if (token_ >= kFeedbackCounterLimit) {
    fatal_ = std::string(kTokenExhausted);
    return token_;
  }
  return ++token_;
}

// The conversation counts against the limits only when the user has chosen to include it.
std::size_t FeedbackWorkflow::file_count() const {
  return files_.size() + (include_conversation_ && conversation_ ? 1 : 0);
}

std::uint64_t FeedbackWorkflow::file_bytes() const {
  std::uint64_t total = include_conversation_ && conversation_ ? conversation_->bytes : 0;
  for (const auto& f : files_) total += f.bytes;
  return total;
}

// Lists the conversation even when it isn't included, because the host holds it either way and has
// to be told to let it go.
std::vector<std::string> FeedbackWorkflow::stored_ids() const {
  std::vector<std::string> ids;
  if (conversation_) ids.push_back(conversation_->id);
  for (const auto& f : files_) ids.push_back(f.id);
  return ids;
}

// Once a report is prepared its text is fixed, so later edits would show something other than what
// a retry sends. Collecting doesn't block editing.
bool FeedbackWorkflow::editable() const {
  return open_ && !picking_ && !prepared_ && !receipt_;
}

bool FeedbackWorkflow::can_attach() const {
  // The strict comparison means that a pick is asked for at least one file.
  return open_ && !locked() && !picking_ && !sending_ && file_count() < kFeedbackMaxFiles;
}

std::optional<std::string> FeedbackWorkflow::email_error() const {
  const std::string email = trim_white_space(email_);
  if (email.empty()) return std::nullopt;
  // A light check: an @ sign, no white space and at most 254 characters. An empty field is fine,
  // since the address is optional.
  if (scalars(email) > 254 || email.find('@') == std::string::npos || has_white_space(email)) {
    return std::string(kEmailError);
  }
  return std::nullopt;
}

bool FeedbackWorkflow::can_send() const {
  // Waiting for collection to finish settles whether there are diagnostics and a conversation
  // before the report is built.
  if (!open_ || !configured_ || final_ || collecting_ || picking_ || sending_) return false;
  if (email_error() || trim_white_space(summary_).empty() || trim_white_space(description_).empty())
    return false;
  std::vector<std::string> ids;
  for (const auto& f : files_) ids.push_back(f.id);
  if (include_conversation_ && conversation_) ids.push_back(conversation_->id);
  // Sorting puts equal ids side by side. Two files with one id, or a conversation sharing an id
  // with a file, block sending.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return false;
  return file_count() <= kFeedbackMaxFiles && file_bytes() <= kFeedbackMaxTotalBytes;
}

void FeedbackWorkflow::reset() {
  // The counters outlive the form. If tokens started over, a late reply to the closed form could
  // match a job of the new one, and a revision that went back could make an old click look
  // current.
  const std::uint64_t token = token_;
  const std::uint64_t revision = revision_;
  *this = FeedbackWorkflow();
  token_ = token;
  revision_ = revision;
}

void FeedbackWorkflow::open(const Json& event, Array& effects) {
  // Closing first releases the jobs and files of a form that is still open, and gives the new one
  // a blank state.
  close(effects);
  open_ = true;
  configured_ = flag_of(event, "configured");
  if (!configured_) {
    error_ = std::string(kUnavailable);
    // The form stays open to show the error, but without configuration can_send remains false and
    // nothing is collected.
    return;
  }
  collecting_ = true;
  collect_token_ = next_token();
  effects.push_back(effect("collect", {{"token", Json(collect_token_)}}));
  // The timer carries the same token as the job, so whichever of result and timeout comes first
  // ends it and the other is ignored.
  effects.push_back(effect(
      "schedule",
      {{"token", Json(collect_token_)}, {"delay_ms", Json(10'000)}, {"kind", Json("collect")}}));
}

// A value over its limit is dropped whole, not shortened, and the field keeps its old content. An
// unknown kind or field is ignored in the same way.
void FeedbackWorkflow::edit(const Json& event) {
  const std::string* field = text_of(event, "field");
  const std::string* value = text_of(event, "value");
  if (!editable() || !field || !value) return;
  if (*field == "kind") {
    if (*value == "bug_report" || *value == "feature_request") kind_ = *value;
  } else if (*field == "summary") {
    if (scalars(*value) <= 120) summary_ = *value;
  } else if (*field == "description") {
    if (scalars(*value) <= 20'000) description_ = *value;
  } else if (*field == "email") {
    if (scalars(*value) <= 254) email_ = *value;
  }
}

void FeedbackWorkflow::consent(const Json& event) {
  const std::string* field = text_of(event, "field");
  const Json* enabled = event.find("enabled");
  if (!editable() || !field || !enabled || !enabled->if_bool()) return;
  const bool on = *enabled->if_bool();
  if (*field == "diagnostics") {
    include_diagnostics_ = on;
  } else if (*field == "conversation" && conversation_) {
    // Leaving the conversation out can't break a limit, so it skips the checks below.
    if (!on) {
      include_conversation_ = false;
      return;
    }
    // Added up by hand because file_bytes and file_count leave the conversation out until it is
    // included. With five files attached it would be the sixth, so the request is refused with the
    // limits message and the setting stays off.
    std::uint64_t total = conversation_->bytes;
    for (const auto& f : files_) total += f.bytes;
    if (files_.size() + 1 > kFeedbackMaxFiles || total > kFeedbackMaxTotalBytes) {
      error_ = std::string(kLimits);
      return;
    }
    include_conversation_ = true;
  }
}

void FeedbackWorkflow::attach(const Json& event, Array& effects) {
  // A missing revision compares as unequal, so an event without one is ignored like an outdated
  // one.
  if (number_of(event, "revision") != revision_ || !can_attach()) return;
  picking_ = true;
  pick_token_ = next_token();
  // Tells the picker what is left, not the full limits: with two files attached it may return two
  // fewer. The min keeps the unsigned subtraction from wrapping if the files already exceed the
  // total.
  effects.push_back(effect(
      "pick", {{"token", Json(pick_token_)},
               {"max_files", Json(kFeedbackMaxFiles - file_count())},
               {"max_file_bytes", Json(kFeedbackMaxFileBytes)},
               {"max_total_bytes",
                Json(kFeedbackMaxTotalBytes - std::min(file_bytes(), kFeedbackMaxTotalBytes))}}));
  effects.push_back(
      effect("schedule",
             {{"token", Json(pick_token_)}, {"delay_ms", Json(300'000)}, {"kind", Json("pick")}}));
}

void FeedbackWorkflow::remove(const Json& event, Array& effects) {
  const std::string* id = text_of(event, "id");
  if (number_of(event, "revision") != revision_ || locked() || !id) return;
  auto it = std::find_if(files_.begin(), files_.end(),
                         [&](const FeedbackFile& f) { return f.id == *id; });
  if (it == files_.end()) return;
  // The file leaves the form first, and then the host is told to drop its copy.
  files_.erase(it);
  effects.push_back(effect("discard", {{"ids", ids_json({*id})}}));
}

void FeedbackWorkflow::send(const Json& event, Array& effects) {
  const std::string* submission = text_of(event, "submission_id");
  if (number_of(event, "revision") != revision_ || !can_send()) return;
  // A retry skips this block and sends the stored text again with its original submission id,
  // whatever id the event carries. That lets the service recognise a report it has already
  // received.
  if (!prepared_) {
    // An id that is missing or not in canonical form ends the send without any change.
    if (!submission || !support::encoding::is_canonical_uuid(*submission)) return;
    Object report{{"description", Json(trim_white_space(description_))},
                  {"kind", Json(kind_)},
                  {"submission_id", Json(*submission)},
                  {"summary", Json(trim_white_space(summary_))}};
    // Diagnostics go only with bug reports. A feature request leaves them out even if the box is
    // ticked.
    if (kind_ == "bug_report" && include_diagnostics_ && diagnostics_) {
      report.emplace("diagnostics", *diagnostics_);
    }
    if (const std::string email = trim_white_space(email_); !email.empty()) {
      report.emplace("email", Json(email));
    }
    // Members are written in byte order of their names, which is the report's order.
    std::string text = support::json::to_text(Json(std::move(report)));
    // A text exactly at the limit is refused too. prepared_ stays empty, so the user can still
    // shorten the description and try again.
    if (text.size() >= kFeedbackReportLimit) {
      error_ = std::string(kTooLarge);
      return;
    }
    prepared_ = Prepared{*submission, std::move(text)};
  }
  // Clears the message of the previous attempt, which would otherwise stand beside the sending
  // state.
  error_.reset();
  sending_ = true;
  send_token_ = next_token();
  Array files;
  for (const auto& f : files_) files.push_back(file_json(f));
  if (include_conversation_ && conversation_) files.push_back(file_json(*conversation_));
  effects.push_back(
      effect("submit", {{"request", Json(Object{{"token", Json(send_token_)},
                                                {"report_json", Json(prepared_->report_json)},
                                                {"files", Json(std::move(files))}})}}));
  effects.push_back(
      effect("schedule",
             {{"token", Json(send_token_)}, {"delay_ms", Json(65'000)}, {"kind", Json("send")}}));
}

void FeedbackWorkflow::collected(const Json& event, Array& effects) {
  std::optional<FeedbackFile> conversation;
  if (const Json* given = event.find("conversation")) conversation = file_of(*given);
  const bool current = collecting_ && number_of(event, "token") == collect_token_;
  if (!current) {
    // The collection was closed or timed out in the meantime, but the host has stored a
    // conversation file for it, which has to be discarded.
    if (conversation) effects.push_back(effect("discard", {{"ids", ids_json({conversation->id})}}));
    return;
  }
  collecting_ = false;
  effects.push_back(effect("release", {{"token", Json(collect_token_)}}));
  if (const std::string* text = text_of(event, "diagnostics")) {
    // Diagnostics that can't be rebuilt count as absent, and the report can be sent without them.
    diagnostics_ = rebuild_diagnostics(*text);
  }
  if (conversation) {
    // A conversation that is too large for one file is discarded without an error, and the form
    // behaves as if none had been offered.
    if (conversation->bytes > kFeedbackMaxFileBytes) {
      effects.push_back(effect("discard", {{"ids", ids_json({conversation->id})}}));
    } else {
      conversation_ = std::move(conversation);
    }
  }
}

// The files are read before the token is checked, because even an outdated pick leaves stored
// files behind that must be discarded.
void FeedbackWorkflow::picked(const Json& event, Array& effects) {
  std::vector<FeedbackFile> chosen;
  bool readable = true;
  if (const Json* given = event.find("files")) {
    const auto* list = given->if_array();
    if (!list) readable = false;
    for (const Json& item : list ? *list : Array()) {
      auto file = file_of(item);
      if (!file) {
        // Reading goes on after a bad entry so that the ids of the readable ones are known and can
        // be discarded below.
        readable = false;
        continue;
      }
      chosen.push_back(std::move(*file));
    }
  }
  std::vector<std::string> ids;
  for (const auto& f : chosen) ids.push_back(f.id);
  const bool current = picking_ && number_of(event, "token") == pick_token_;
  if (!current) {
    if (!ids.empty()) effects.push_back(effect("discard", {{"ids", ids_json(ids)}}));
    return;
  }
  picking_ = false;
  effects.push_back(effect("release", {{"token", Json(pick_token_)}}));
  if (flag_of(event, "failure") || !readable) {
    error_ = std::string(kReadFailed);
    if (!ids.empty()) effects.push_back(effect("discard", {{"ids", ids_json(ids)}}));
    return;
  }
  // A selection is taken as a whole or not at all. With three files attached and a limit of five,
  // picking three more adds none of them and shows the limits message.
  std::uint64_t total = file_bytes();
  bool fits = file_count() + chosen.size() <= kFeedbackMaxFiles;
  for (const auto& f : chosen) {
    const bool repeated = std::any_of(files_.begin(), files_.end(),
                                      [&](const FeedbackFile& g) { return g.id == f.id; });
    fits = fits && !repeated && f.bytes <= kFeedbackMaxFileBytes;
    total += f.bytes;
  }
  if (!fits || total > kFeedbackMaxTotalBytes) {
    error_ = std::string(kLimits);
    if (!ids.empty()) effects.push_back(effect("discard", {{"ids", ids_json(ids)}}));
    return;
  }
  for (auto& f : chosen) files_.push_back(std::move(f));
}

void FeedbackWorkflow::reply(const Json& event, Array& effects) {
  // A reply that arrives after the send timed out or the form was closed ends here.
  if (!sending_ || number_of(event, "token") != send_token_) return;
  sending_ = false;
  effects.push_back(effect("release", {{"token", Json(send_token_)}}));
  // A missing status becomes 0, which falls through to the unconfirmed message at the end.
  const std::uint64_t status = number_of(event, "status").value_or(0);
  const std::string* body = text_of(event, "json");
  // Success needs a 2xx status and a readable body with a report_id. A 200 with an empty object
  // isn't proof of receipt, so it is treated as unconfirmed and can be retried.
  if (status >= 200 && status <= 299 && body && body->size() <= kFeedbackReplyLimit) {
    auto parsed = support::json::parse(*body);
    const std::string* id = parsed && parsed->is_object() ? text_of(*parsed, "report_id") : nullptr;
    if (id) {
      receipt_ = *id;
      error_.reset();
      // The ids must be gathered before the files and conversation are cleared.
      const auto discarded = stored_ids();
      if (!discarded.empty()) effects.push_back(effect("discard", {{"ids", ids_json(discarded)}}));
      files_.clear();
      conversation_.reset();
      include_conversation_ = false;
      return;
    }
  }
  // For these statuses, and for 409 below, sending the same text again wouldn't help, so final_
  // blocks further sends until the form is closed. Other failures leave it unset and the prepared
  // report can be retried.
  if (status == 400 || status == 413) {
    error_ = std::string(kRefused);
    final_ = true;
  } else if (status == 409) {
    error_ = std::string(kConflict);
    final_ = true;
  } else if (status == 429) {
    error_ = std::string(kTooMany);
  } else {
    error_ = std::string(kUnconfirmed);
  }
}

// A timer counts only if its job is still running under the same token. A timer that fires late,
// after its job has ended, changes nothing.
void FeedbackWorkflow::timer(const Json& event, Array& effects) {
  const std::string* kind = text_of(event, "kind");
  const auto token = number_of(event, "token");
  if (!kind || !token) return;
  if (*kind == "collect" && collecting_ && *token == collect_token_) {
    // A collection that takes too long shows no error, and the form becomes sendable without
    // diagnostics.
    collecting_ = false;
    diagnostics_.reset();
    effects.push_back(effect("release", {{"token", Json(*token)}}));
  } else if (*kind == "pick" && picking_ && *token == pick_token_) {
    picking_ = false;
    error_ = std::string(kPickTimeout);
    effects.push_back(effect("release", {{"token", Json(*token)}}));
  } else if (*kind == "send" && sending_ && *token == send_token_) {
    // prepared_ is kept, so the next send repeats the same report.
    sending_ = false;
    error_ = std::string(kSendTimeout);
    effects.push_back(effect("release", {{"token", Json(*token)}}));
  }
}

void FeedbackWorkflow::close(Array& effects) {
  // The release and discard effects have to be built before reset, which wipes the flags, tokens
  // and ids they come from.
  for (auto [running, token] :
       {std::pair{collecting_, collect_token_}, std::pair{picking_, pick_token_},
        std::pair{sending_, send_token_}}) {
    if (running) effects.push_back(effect("release", {{"token", Json(token)}}));
  }
  const auto discarded = stored_ids();
  if (!discarded.empty()) effects.push_back(effect("discard", {{"ids", ids_json(discarded)}}));
  reset();
}

Outcome FeedbackWorkflow::dispatch(const Json& event) {
  if (fatal_) return support::fail("exhausted", *fatal_);
  const std::string* type = event.is_object() ? text_of(event, "type") : nullptr;
  if (!type) return support::fail("invalid_argument", "dispatch: an event with a type is needed");
  // Taken before the handler runs, so that any visible change is noticed without handlers having
  // to report it. Handlers don't touch the revision, so it is equal in both snapshots.
  const Json before = snapshot();
  Array effects;
  if (*type == "open") {
    open(event, effects);
  } else if (*type == "edit") {
    edit(event);
  } else if (*type == "consent") {
    consent(event);
  } else if (*type == "attach") {
    attach(event, effects);
  } else if (*type == "remove") {
    remove(event, effects);
  } else if (*type == "send") {
    send(event, effects);
  } else if (*type == "collected") {
    collected(event, effects);
  } else if (*type == "picked") {
    picked(event, effects);
  } else if (*type == "reply") {
    reply(event, effects);
  } else if (*type == "timer") {
    timer(event, effects);
  } else if (*type == "close") {
    close(effects);
  } else {
    return support::fail("unknown_event", "dispatch: unknown event " + *type);
  }
  // A handler may have run out of tokens. Its effects are dropped here, as they would carry a
  // token that was already used.
  if (fatal_) return support::fail("exhausted", *fatal_);
  // An ignored event leaves the snapshot equal and the revision as it was, so the page's next
  // action still quotes a valid one.
  if (snapshot() != before) {
    if (revision_ >= kFeedbackCounterLimit) {
      fatal_ = std::string(kRevisionExhausted);
      return support::fail("exhausted", *fatal_);
    }
    ++revision_;
  }
  return Json(Object{{"revision", Json(revision_)}, {"effects", Json(std::move(effects))}});
}

// Lets an effect that has waited be checked again before it is carried out. Work and timers count
// only while their job runs under the same token.
bool FeedbackWorkflow::is_effect_current(const Json& effect) const {
  const std::string* type = effect.is_object() ? text_of(effect, "type") : nullptr;
  if (!type) return false;
  auto token = number_of(effect, "token");
  if (*type == "submit") {
    const Json* request = effect.find("request");
    // A submit effect keeps its token inside the request, not at the top level. Without one the
    // comparison is false.
    token = request ? number_of(*request, "token") : std::nullopt;
    return sending_ && token == send_token_;
  }
  if (*type == "collect") return collecting_ && token == collect_token_;
  if (*type == "pick") return picking_ && token == pick_token_;
  if (*type == "schedule") {
    const std::string* kind = text_of(effect, "kind");
    if (!kind) return false;
    if (*kind == "collect") return collecting_ && token == collect_token_;
    if (*kind == "pick") return picking_ && token == pick_token_;
    if (*kind == "send") return sending_ && token == send_token_;
    return false;
  }
  // Cleaning up stays right whatever the form does next, so discard and release don't depend on
  // the state.
  return *type == "discard" || *type == "release";
}

// Members without a value are left out instead of being written as null.
Json FeedbackWorkflow::snapshot() const {
  Array files;
  for (const auto& f : files_) files.push_back(file_json(f));
  Object out{{"revision", Json(revision_)},
             {"open", Json(open_)},
             {"kind", Json(kind_)},
             {"summary", Json(summary_)},
             {"description", Json(description_)},
             {"email", Json(email_)},
             {"include_diagnostics", Json(include_diagnostics_)},
             {"include_conversation", Json(include_conversation_)},
             {"files", Json(std::move(files))},
             {"collecting", Json(collecting_)},
             {"picking", Json(picking_)},
             {"sending", Json(sending_)},
             {"locked", Json(locked())},
             {"can_send", Json(can_send())},
             {"can_close", Json(can_close())},
             {"can_attach", Json(can_attach())},
             {"send_label", Json(sending_    ? "Sending…"
                                 : prepared_ ? "Retry report"
                                             : "Send report")},
             {"max_file_bytes", Json(kFeedbackMaxFileBytes)},
             {"max_total_bytes", Json(kFeedbackMaxTotalBytes)},
             {"max_files", Json(kFeedbackMaxFiles)}};
  // The preview is made from the same rebuilt, redacted value that send puts into the report, so
  // the user sees what would go out.
  if (diagnostics_) out.emplace("diagnostics", Json(indented_json(*diagnostics_)));
  if (conversation_) out.emplace("conversation", file_json(*conversation_));
  if (auto e = email_error()) out.emplace("email_error", Json(*e));
  if (error_) out.emplace("error", Json(*error_));
  if (receipt_) out.emplace("receipt", Json(*receipt_));
  return Json(std::move(out));
}

namespace {

// Forwards the three workflow calls unchanged, keeping the state machine itself free of the
// Workflow base.
class FeedbackInstance final : public Workflow {
 protected:
  Outcome dispatch(const Json& event) override { return workflow_.dispatch(event); }
  Json snapshot() const override { return workflow_.snapshot(); }
  bool is_effect_current(const Json& effect) const override {
    return workflow_.is_effect_current(effect);
  }

 private:
  FeedbackWorkflow workflow_;
};

}  // namespace

// The configuration argument isn't used; whether feedback is available comes with the open event.
support::Result<std::unique_ptr<Instance>> make_feedback_workflow(const Json&) {
  return std::unique_ptr<Instance>(new FeedbackInstance());
}

}  // namespace libclient
