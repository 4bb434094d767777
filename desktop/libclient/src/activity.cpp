/*
 * Turns stored coding-agent items, held as JSON text, into what a conversation view shows: grouped
 * activity rows, an item's label, command and output, its detail text, token and cost usage, and a
 * notice for a stopped or failed response. The typed functions mostly parse the text, step into
 * the provider's record and take the first usable member out of several names. The module
 * functions at the end check a JSON argument, call them and turn the result back into JSON. No
 * state is kept between calls; row ids carry over only because the caller hands the previous rows
 * back in.
 */
#include "libclient/activity.hpp"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"
#include "workflow_fields.hpp"

namespace libclient {

namespace {

using Text = std::optional<std::string>;

// 2^53 - 1: up to here a double holds every whole number exactly, so integer and floating-point
// counts follow the same limit.
constexpr std::uint64_t kMaxExact = (std::uint64_t{1} << 53) - 1;

bool blank_ascii(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

Json parse_or_null(std::string_view text) {
  auto parsed = support::json::parse(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// The member "body" when present, else the value; of that, "providerItem" when present.
const Json& provider_record(const Json& value) {
  // The returned reference points into value, so the parsed document must outlive it; the callers
  // keep theirs in a local.
  const Json* body = value.find("body");
  const Json& outer = body ? *body : value;
  const Json* provider = outer.find("providerItem");
  return provider ? *provider : outer;
}

// Finds readable text by recursion: a string stands for itself, a list joins its parts, an object
// is searched by member name. Absent, blank, numeric and boolean values give nothing, so a result
// is never blank.
Text display_text(const Json* value) {
  if (!value) return std::nullopt;
  if (const std::string* text = value->if_string()) {
    if (blank_ascii(*text)) return std::nullopt;
    return *text;
  }
  if (const support::json::Array* array = value->if_array()) {
    std::string joined;
    bool any = false;
    // Elements without text are skipped and add no separator: ["a", " ", "b"] gives "a\nb".
    for (const Json& element : *array) {
      Text part = display_text(&element);
      if (!part) continue;
      if (any) joined += "\n";
      joined += *part;
      any = true;
    }
    return any ? Text(std::move(joined)) : std::nullopt;
  }
  if (value->is_object()) {
    for (const char* name : {"text", "output", "content", "summary"}) {
      if (Text text = display_text(value->find(name))) return text;
    }
    Text diff = display_text(value->find("diff"));
    if (!diff) diff = display_text(value->find("patch"));
    if (!diff) return std::nullopt;
    // The path goes on a line above the diff: {"path":"a.txt","diff":"+x"} gives "a.txt\n+x".
    const Json* path = value->find("path");
    if (path && path->if_string()) return *path->if_string() + "\n" + *diff;
    return diff;
  }
  return std::nullopt;
}

bool failed_status(std::string_view status) {
  return status == "failed" || status == "error";
}

// The order of the list is the precedence. A row at "failed" joined by an entry at "completed"
// stays "failed", but an entry at "running" makes it "running". When neither side is listed, the
// new entry's status is taken.
std::string combined_status(std::string_view row, std::string_view entry) {
  for (const char* status : {"running", "failed", "error", "cancelled"}) {
    if (row == status || entry == status) return status;
  }
  return std::string(entry);
}

// Only actions are counted, so a group of reasoning alone reads "Thinking" or "Thought". The
// failed flag is separate from the status, so a running group can also be marked failed.
std::string work_label(std::size_t actions, const std::string& status, bool failed) {
  std::string label;
  if (actions == 0) {
    label = status == "running" ? "Thinking" : "Thought";
  } else if (actions == 1) {
    label = "Tool activity \u00b7 1 action";
  } else {
    label = "Tool activity \u00b7 " + std::to_string(actions) + " actions";
  }
  if (failed) label += " \u00b7 failed";
  return label;
}

// The first `count` characters of a text.
std::string first_characters(const std::string& text, std::size_t count) {
  // Steps over whole UTF-8 sequences so the cut doesn't split one. The minimum step of 1 keeps the
  // loop moving if the helper reports 0.
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    at += std::max<std::size_t>(1, support::encoding::utf8_sequence_length(text, at));
  }
  return text.substr(0, std::min(at, text.size()));
}

// Markdown links and images, "!?\[([^\]]*)\]\([^)]*\)", become their bracketed text.
std::string unlink(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t open = at;
    if (text[open] == '!' && open + 1 < text.size() && text[open + 1] == '[') ++open;
    if (text[open] == '[') {
      // Only "](" with nothing between and a later ")" makes a link: "see [docs](u) now" becomes
      // "see docs now", while "[x] (u)" is copied unchanged.
      const std::size_t close = text.find(']', open + 1);
      if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == '(') {
        const std::size_t end = text.find(')', close + 2);
        if (end != std::string::npos) {
          out.append(text, open + 1, close - open - 1);
          at = end + 1;
          continue;
        }
      }
    }
    out += text[at];
    ++at;
  }
  return out;
}

std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Makes a heading from the first line that isn't blank. "**Reading [docs](u)**" loses its link,
// then its leading stars, then the remaining ones, leaving "Reading docs". "Thinking" stands in
// when there is no output or nothing survives the stripping.
std::string reasoning_label(const Text& output) {
  if (!output) return "Thinking";
  std::string_view rest(*output);
  std::string line;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string candidate(rest.substr(0, end));
    if (!candidate.empty() && candidate.back() == '\r') candidate.pop_back();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!blank_ascii(candidate)) {
      line = std::move(candidate);
      break;
    }
  }
  // Cutting to 2048 characters comes first, to bound the bracket searches in unlink on a very long
  // line. A link that the cut leaves open keeps its brackets.
  std::string label = trim_ascii(unlink(first_characters(line, 2048)));
  // Underscores are dropped only at the two ends, so a name such as read_file keeps its own;
  // stars, backticks and tildes go everywhere.
  const std::size_t start = label.find_first_not_of(" #*->_`~");
  label = start == std::string::npos ? std::string() : label.substr(start);
  std::string kept;
  for (char c : label) {
    if (c != '*' && c != '`' && c != '~') kept += c;
  }
  while (!kept.empty() && kept.back() == '_') kept.pop_back();
  return kept.empty() ? "Thinking" : kept;
}

// Accepts whole, non-negative numbers up to kMaxExact: 12 and 12.0 both give 12, while 12.5 and
// the text "12" give nothing. The range is checked before the cast because converting an
// out-of-range double is undefined behaviour.
std::optional<std::uint64_t> exact_count(const Json* value) {
  if (!value) return std::nullopt;
  if (const std::uint64_t* n = value->if_u64(); n && *n <= kMaxExact) return *n;
  if (const double* d = value->if_f64(); d && std::isfinite(*d) && *d >= 0 &&
                                         *d <= static_cast<double>(kMaxExact) &&
                                         std::floor(*d) == *d) {
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> finite_non_negative(const Json* value) {
  if (!value) return std::nullopt;
  double number = 0;
  if (const std::uint64_t* n = value->if_u64()) {
    number = static_cast<double>(*n);
  } else if (const std::int64_t* i = value->if_i64()) {
    number = static_cast<double>(*i);
  } else if (const double* d = value->if_f64()) {
    number = *d;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return number;
}

// Gives nothing when no member holds a valid count, yet keeps real zeros:
// {"inputTokens":5,"outputTokens":0} gives input 5 and output 0, with the other names left out.
std::optional<Json> counts_of(const Json* object) {
  if (!object || !object->is_object()) return std::nullopt;
  Json counts;
  bool any = false;
  const auto take = [&](const char* field, std::optional<std::uint64_t> value) {
    if (!value) return;
    counts[field] = Json(*value);
    any = true;
  };
  take("input", exact_count(object->find("inputTokens")));
  take("output", exact_count(object->find("outputTokens")));
  auto cached = exact_count(object->find("cachedInputTokens"));
  if (!cached) cached = exact_count(object->find("cacheReadInputTokens"));
  take("cached_input", cached);
  take("cache_creation", exact_count(object->find("cacheCreationInputTokens")));
  take("reasoning", exact_count(object->find("reasoningOutputTokens")));
  take("total", exact_count(object->find("totalTokens")));
  if (!any) return std::nullopt;
  return counts;
}

bool has_ascii_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// RFC 6901: "~1" is "/", "~0" is "~"; numeric segments index arrays.
const Json* at_pointer(const Json& root, std::string_view pointer) {
  const Json* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    std::string_view raw = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    std::string segment;
    // Decoding both escapes in one pass keeps them from combining: "~01" becomes the text "~1",
    // where replacing "~0" first and "~1" second would give "/".
    for (std::size_t n = 0; n < raw.size(); ++n) {
      if (raw[n] == '~' && n + 1 < raw.size() && (raw[n + 1] == '0' || raw[n + 1] == '1')) {
        segment += raw[n + 1] == '1' ? '/' : '~';
        ++n;
      } else {
        segment += raw[n];
      }
    }
    if (const support::json::Array* array = at->if_array()) {
      if (segment.empty() || segment.find_first_not_of("0123456789") != std::string::npos) {
        return nullptr;
      }
      // With nine digits at most, index stays at or below 999999999 and can't overflow a 32-bit
      // size_t.
      if (segment.size() > 9) return nullptr;
      std::size_t index = 0;
      for (char digit : segment) index = index * 10 + static_cast<std::size_t>(digit - '0');
      if (index >= array->size()) return nullptr;
      at = &(*array)[index];
    } else {
      at = at->find(segment);
      if (!at) return nullptr;
    }
  }
  return at;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

using fields::refuse;

Text text_if_present(const Json& arg, std::string_view name) {
  const Json* value = arg.find(name);
  return value && value->if_string() ? Text(*value->if_string()) : std::nullopt;
}

std::string text_or_empty(const Json& arg, std::string_view name) {
  return text_if_present(arg, name).value_or(std::string());
}

support::Result<ActivityRow> row_of(const Json& value) {
  ActivityRow row;
  const Json* id = value.find("id");
  const Json* kind = value.find("kind");
  const Json* ids = value.find("item_ids");
  if (!id || !id->if_string() || !kind || !kind->if_string() || !ids || !ids->if_array()) {
    return support::fail("invalid_argument", "a previous row needs id, kind and item_ids");
  }
  row.id = *id->if_string();
  row.kind = *kind->if_string();
  for (const Json& item : *ids->if_array()) {
    if (!item.if_string()) return support::fail("invalid_argument", "item_ids must be texts");
    row.item_ids.push_back(*item.if_string());
  }
  return row;
}

}  // namespace

Json ActivityRow::to_json() const {
  Json value;
  value["id"] = Json(id);
  value["kind"] = Json(kind);
  support::json::Array ids;
  for (const auto& item : item_ids) ids.push_back(Json(item));
  value["item_ids"] = Json(std::move(ids));
  value["status"] = Json(status);
  value["label"] = Json(label);
  value["failed"] = Json(failed);
  if (preview_item_id) value["preview_item_id"] = Json(*preview_item_id);
  return value;
}

Json ActivityContent::to_json() const {
  Json value;
  value["label"] = Json(label);
  if (command) value["command"] = Json(*command);
  if (output) value["output"] = Json(*output);
  value["detail_available"] = Json(detail_available);
  return value;
}

// Folds the entries in order into rows: neighbouring commands, tools, file changes and reasoning
// share one "work" row, and another kind gets an "item" row that ends the group. Later passes
// settle the previews and then the ids, once the grouping is final.
std::vector<ActivityRow> activity_rows(const std::vector<ActivityEntry>& entries,
                                       const std::vector<ActivityRow>& previous) {
  std::vector<ActivityRow> rows;
  // Runs parallel to rows, so actions.back() belongs to rows.back(); both must be pushed together.
  std::vector<std::size_t> actions;
  for (const ActivityEntry& entry : entries) {
    // Skipped before any grouping, so a usage entry between two commands doesn't split their work
    // row.
    if (entry.kind == "usage") continue;
    const bool action =
        entry.kind == "command" || entry.kind == "tool" || entry.kind == "file_change";
    const bool reasoning = entry.kind == "reasoning";
    const bool work = action || reasoning;
    if (work && !rows.empty() && rows.back().kind == "work") {
      ActivityRow& row = rows.back();
      row.item_ids.push_back(entry.id);
      // Sticky: once one entry has failed the row stays marked, even if its status goes back to
      // "running".
      row.failed = row.failed || failed_status(entry.status);
      row.status = combined_status(row.status, entry.status);
      if (reasoning) row.preview_item_id = entry.id;
      if (action) actions.back() += 1;
      row.label = work_label(actions.back(), row.status, row.failed);
      continue;
    }
    ActivityRow row;
    row.id = entry.id;
    row.kind = work ? "work" : "item";
    row.item_ids = {entry.id};
    row.status = entry.status;
    row.failed = failed_status(entry.status);
    if (reasoning) row.preview_item_id = entry.id;
    actions.push_back(action ? 1 : 0);
    if (work) row.label = work_label(actions.back(), row.status, row.failed);
    rows.push_back(std::move(row));
  }
  for (ActivityRow& row : rows) {
    if (row.status != "running") row.preview_item_id.reset();
  }
  // Work rows keep the identity of the previous row they took items from.
  std::unordered_map<std::string, std::size_t> row_of_item;
  // emplace keeps the first mapping, so an item id that occurs twice belongs to the earlier row.
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (rows[n].kind != "work") continue;
    for (const auto& id : rows[n].item_ids) row_of_item.emplace(id, n);
  }
  std::vector<bool> taken(rows.size(), false);
  // A previous work row hands its id to at most one new row, the one holding its first item that
  // still exists. When two old groups have merged, the earlier one wins, and the break keeps the
  // later one from claiming another row.
  for (const ActivityRow& old : previous) {
    if (old.kind != "work") continue;
    for (const auto& id : old.item_ids) {
      auto found = row_of_item.find(id);
      if (found == row_of_item.end()) continue;
      if (!taken[found->second]) {
        rows[found->second].id = old.id;
        taken[found->second] = true;
      }
      break;
    }
  }
  // A group that took no identity goes by its first item, unless an earlier group inherited
  // that id (a previous group split in two): then by its first item nobody goes by.
  std::unordered_map<std::string, bool> claimed;
  // Settled ids, those of item rows included, are collected before an open group picks a name, so
  // it avoids later rows' ids too.
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (taken[n] || rows[n].kind != "work") claimed.emplace(rows[n].id, true);
  }
  // Example: the old row "b" held items a and b, and now a message m stands between the groups {a}
  // and {b, c}. The first group inherits "b" through item a; the second finds "b" claimed and
  // takes "c". If all its items are claimed, a group keeps its first item's id.
  for (std::size_t n = 0; n < rows.size(); ++n) {
    if (taken[n] || rows[n].kind != "work") continue;
    for (const auto& id : rows[n].item_ids) {
      if (!claimed.contains(id)) {
        rows[n].id = id;
        break;
      }
    }
    claimed.emplace(rows[n].id, true);
  }
  return rows;
}

// Command and output are looked up independently, each taking the first member that yields text.
// Output must be settled before the label, because a reasoning label is made from it.
ActivityContent activity_content(std::string_view kind, std::string_view content,
                                 const std::optional<std::string>& title,
                                 const std::optional<std::string>& live_preview) {
  const Json parsed = parse_or_null(content);
  const Json& p = provider_record(parsed);
  ActivityContent out;
  out.command = display_text(p.find("command"));
  if (!out.command) {
    if (const Json* input = p.find("input")) out.command = display_text(input->find("command"));
  }
  if (live_preview && !blank_ascii(*live_preview)) {
    out.output = *live_preview;
  } else {
    for (const char* name : {"rawOutput", "aggregatedOutput", "output", "result", "text", "summary",
                             "description", "changes", "diff", "patch"}) {
      if (Text text = display_text(p.find(name))) {
        out.output = std::move(text);
        break;
      }
    }
  }
  // Reasoning ignores title. For the rest a given title comes before the record's "title" and
  // "name", and the kind decides only when none of these has text.
  if (kind == "reasoning") {
    out.label = reasoning_label(out.output);
  } else if (title && !blank_ascii(*title)) {
    out.label = *title;
  } else if (Text text = display_text(p.find("title"))) {
    out.label = *text;
  } else if (Text name = display_text(p.find("name"))) {
    out.label = *name;
  } else {
    out.label = kind == "command"       ? "Run command"
                : kind == "file_change" ? "File changes"
                                        : "Tool activity";
  }
  const Json* flag = parsed.find("historyDetailAvailable");
  out.detail_available = flag && flag->if_bool() && *flag->if_bool();
  return out;
}

// A JSON object goes through activity_content: command "ls" with output "a" gives "ls\n\na", and
// an output equal to the command is shown once. Plain text is returned as it is.
std::optional<std::string> activity_detail(std::string_view text) {
  auto parsed = support::json::parse(text);
  if (parsed && parsed->is_object()) {
    const ActivityContent content = activity_content("tool", text, std::nullopt, std::nullopt);
    if (content.command && content.output && *content.output != *content.command) {
      return *content.command + "\n\n" + *content.output;
    }
    if (content.command) return content.command;
    return content.output;
  }
  // Text that begins like JSON but isn't a complete object, such as a list or a truncated object,
  // gives nothing instead of raw JSON.
  const std::size_t first = text.find_first_not_of(" \t\n\r\f\v");
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<Json> conversation_usage(std::string_view content) {
  auto parsed = support::json::parse(content);
  if (!parsed) return std::nullopt;
  // Only a top-level "providerItem" is followed here; provider_record, used for activities, also
  // looks inside "body".
  const Json* provider = parsed->find("providerItem");
  const Json& p = provider ? *provider : *parsed;
  Json out;
  bool found = false;
  // totalCostUsd comes first and fixes the currency. The cost object is consulted also when
  // totalCostUsd is present but not a valid amount.
  if (auto cost = finite_non_negative(p.find("totalCostUsd"))) {
    out["cost"] = Json(*cost);
    out["currency"] = Json("USD");
    found = true;
  } else if (const Json* cost_object = p.find("cost")) {
    if (auto amount = finite_non_negative(cost_object->find("amount"))) {
      out["cost"] = Json(*amount);
      const Json* currency = cost_object->find("currency");
      if (currency && currency->if_string() && !currency->if_string()->empty() &&
          currency->if_string()->size() <= 16 && !has_ascii_control(*currency->if_string())) {
        out["currency"] = Json(*currency->if_string());
      }
      found = true;
    }
  }
  if (auto used = exact_count(p.find("usedTokens"))) {
    out["context_used"] = Json(*used);
    found = true;
  }
  // A size of zero is left out, whereas zero used tokens is a valid reading, so a context_size in
  // the result can be divided by.
  if (auto size = exact_count(p.find("contextSizeTokens")); size && *size != 0) {
    out["context_size"] = Json(*size);
    found = true;
  }
  if (auto last = counts_of(p.find("last"))) {
    out["last_request"] = std::move(*last);
    found = true;
  }
  if (auto turn = counts_of(&p)) {
    out["turn"] = std::move(*turn);
    found = true;
  }
  if (auto total = counts_of(p.find("total"))) {
    out["session_total"] = std::move(*total);
    found = true;
  }
  if (!found) return std::nullopt;
  return out;
}

// A cancelled turn gets its notice without the item being read. Otherwise only a turn or notice
// that failed gets one, worded by matching phrases in the item's message.
std::optional<TerminalNotice> terminal_notice(std::string_view kind, std::string_view status,
                                              std::string_view item_json) {
  if (kind == "turn" && status == "cancelled") {
    return TerminalNotice{"Response stopped", "You can send another message to continue.", false};
  }
  if ((kind != "turn" && kind != "notice") || (status != "error" && status != "failed")) {
    return std::nullopt;
  }
  const Json parsed = parse_or_null(item_json);
  const Json& p = provider_record(parsed);
  std::string message;
  for (const Json* candidate :
       {p.find("stopReason"), p.find("text"), p.find("message"), at_pointer(p, "/error/message")}) {
    if (candidate && candidate->if_string()) {
      message = *candidate->if_string();
      break;
    }
  }
  // Lowercases ASCII letters only, which is enough because the phrases are lowercase ASCII; the
  // bytes of other characters stay intact.
  for (char& c : message) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The order of the checks decides when a message fits several: "Quota exceeded, unauthorized" is
  // reported as a usage limit, not as a sign-in problem.
  if (message.find("audio") != std::string::npos &&
      contains_any(message, {"not available", "not supported", "unsupported"})) {
    return TerminalNotice{
        "Audio input isn\u2019t supported",
        "Start a new conversation without audio. Retrying this conversation may fail again.", true};
  }
  if (contains_any(message, {"usage limit", "quota", "rate limit", "too many requests",
                             "insufficient credits"})) {
    return TerminalNotice{
        "Coding-agent usage limit reached",
        "Check your provider\u2019s usage and try again when access is available.", true};
  }
  if (contains_any(message, {"unauthorized", "unauthorised", "authentication", "sign-in", "sign in",
                             "not logged in"})) {
    return TerminalNotice{"Coding-agent sign-in required",
                          "Check your coding agent\u2019s sign-in, then send another message.",
                          true};
  }
  return TerminalNotice{
      "Response failed",
      "The coding agent could not finish this response. Check its status and try again.", true};
}

// --- Module functions --------------------------------------------------------------------------

Outcome activity_rows_function(const Json& arg) {
  const Json* entries = arg.find("entries");
  if (!entries || !entries->if_array()) return refuse("activity_rows", "entries must be a list");
  std::vector<ActivityEntry> list;
  list.reserve(entries->if_array()->size());
  for (const Json& entry : *entries->if_array()) {
    const Json* id = entry.find("id");
    const Json* kind = entry.find("kind");
    const Json* status = entry.find("status");
    if (!id || !id->if_string() || !kind || !kind->if_string() || !status || !status->if_string()) {
      return refuse("activity_rows", "an entry needs id, kind and status texts");
    }
    list.push_back({*id->if_string(), *kind->if_string(), *status->if_string()});
  }
  std::vector<ActivityRow> previous;
  // A missing or null previous means there are no earlier rows, so no row inherits an id.
  if (const Json* rows = arg.find("previous"); rows && !rows->is_null()) {
    if (!rows->if_array()) return refuse("activity_rows", "previous must be a list");
    for (const Json& row : *rows->if_array()) {
      auto read = row_of(row);
      if (!read) return refuse("activity_rows", read.error().message);
      previous.push_back(std::move(*read));
    }
  }
  support::json::Array out;
  for (const ActivityRow& row : activity_rows(list, previous)) out.push_back(row.to_json());
  Json result;
  result["rows"] = Json(std::move(out));
  return result;
}

Outcome activity_content_function(const Json& arg) {
  if (!arg.is_object()) return refuse("activity_content", "an object is needed");
  return activity_content(text_or_empty(arg, "kind"), text_or_empty(arg, "content"),
                          text_if_present(arg, "title"), text_if_present(arg, "live_preview"))
      .to_json();
}

Outcome activity_detail_function(const Json& arg) {
  const std::string* text = arg.if_string();
  if (!text) return refuse("activity_detail", "a text is needed");
  auto detail = activity_detail(*text);
  return detail ? Json(*detail) : Json(nullptr);
}

Outcome conversation_usage_function(const Json& arg) {
  const std::string* text = arg.if_string();
  if (!text) return refuse("conversation_usage", "a text is needed");
  auto usage = conversation_usage(*text);
  return usage ? std::move(*usage) : Json(nullptr);
}

Outcome terminal_notice_function(const Json& arg) {
  if (!arg.is_object()) return refuse("terminal_notice", "an object is needed");
  // Starts as an explicit empty object so that the answer is {} when there is no notice; a caller
  // tests for the "notice" member.
  Json out = Json(support::json::Object{});
  auto notice = terminal_notice(text_or_empty(arg, "kind"), text_or_empty(arg, "status"),
                                text_or_empty(arg, "item"));
  if (notice) {
    Json value;
    value["title"] = Json(notice->title);
    value["detail"] = Json(notice->detail);
    value["failed"] = Json(notice->failed);
    out["notice"] = std::move(value);
  }
  return out;
}

}  // namespace libclient
