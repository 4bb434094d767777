// History paging records and the display functions over stored items. The first byte picks
// what the rest is fed to:
//   0-5  a record reader; what reads is written and reads back to the same text;
//   6    preview and clip: the preview fits its budget, says whether it cut, and a second
//        preview (or clip) of its result cuts nothing;
//   7    preview_event: an item payload comes out as compact JSON that previews to itself;
//   8    fold_item over two values split at a NUL byte: the newer value's members win, and only
//        "body" and "presentation" are taken from the older one;
//   9    detail text and chunks: the indented text parses back to the value, and the chunks of
//        a long text, followed by their offsets, put it together again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_protocol_core/history/detail.hpp"
#include "agent_protocol_core/history/preview.hpp"
#include "agent_protocol_core/history/records.hpp"
#include "check.hpp"
#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace history = agent_protocol_core::history;
namespace json = support::json;

namespace {

constexpr std::uint32_t kDepth = history::kItemPayloadDepth;

json::ParseOptions item_options() {
  json::ParseOptions options;
  options.max_depth = kDepth;
  return options;
}

template <typename T>
void round_trip(std::string_view text, support::Expected<T, json::Error> (*read)(std::string_view),
                std::string (*write)(const T&)) {
  auto record = read(text);
  if (!record) return;
  const std::string written = write(*record);
  auto again = read(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(write(*again) == written);
}

template <typename T>
std::string write_text(const T& record) {
  return json::write_text(record);
}

std::size_t compact_size(const json::Value& v) {
  return json::to_text(v).size();
}

bool member_is(const json::Value& v, std::string_view key, std::string_view text) {
  const json::Value* member = v.find(key);
  return member && member->if_string() && *member->if_string() == text;
}

// Approvals and questions waiting for an answer are shown whole.
bool pending_answer(const json::Value& item) {
  return (member_is(item, "kind", "approval") || member_is(item, "kind", "question")) &&
         member_is(item, "status", "pending");
}

void check_preview(const json::Value& item) {
  const history::HistoryItem shown = history::preview(1, 2, item);
  FUZZ_CHECK(shown.first_seq == 1 && shown.last_seq == 2);
  FUZZ_CHECK(shown.detail_available == (shown.item != item));
  const json::Value* body = shown.item.find("body");
  if (body && !pending_answer(item)) {
    FUZZ_CHECK(compact_size(*body) <= history::kPreviewBodyBytes);
  }
  const history::HistoryItem twice = history::preview(1, 2, shown.item);
  FUZZ_CHECK(!twice.detail_available && twice.item == shown.item);

  json::Value clipped = item;
  const bool cut = history::clip(clipped);
  FUZZ_CHECK(cut == (clipped != item));
  json::Value again = clipped;
  FUZZ_CHECK(!history::clip(again) && again == clipped);
}

void check_preview_event(std::string_view payload, bool item_kind) {
  agent_protocol_contracts::rpc::Event event;
  event.seq = 7;
  event.kind = item_kind ? std::string(history::kItemEventKind) : "turn";
  event.payload = std::string(payload);
  const auto shown = history::preview_event(event);
  FUZZ_CHECK(shown.seq == event.seq && shown.kind == event.kind);
  if (!item_kind) {
    FUZZ_CHECK(shown.payload == (payload.size() > history::kEventPayloadBytes ? "{}" : payload));
    return;
  }
  auto parsed = json::parse(payload, item_options());
  if (!parsed) {
    FUZZ_CHECK(shown.payload == payload);
    return;
  }
  auto written = json::parse(shown.payload, item_options());
  FUZZ_CHECK(written && json::to_text(*written) == shown.payload);
  FUZZ_CHECK(history::preview_event(shown).payload == shown.payload);
}

void check_fold(std::string_view input) {
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return;
  auto older = json::parse(input.substr(0, nul), item_options());
  auto newer = json::parse(input.substr(nul + 1), item_options());
  if (!older || !newer) return;
  FUZZ_CHECK(history::fold_item(std::nullopt, *newer) == *newer);
  FUZZ_CHECK(history::fold_item(*newer, *newer) == *newer);

  const json::Value folded = history::fold_item(*older, *newer);
  const json::Object* n = newer->if_object();
  const json::Object* o = older->if_object();
  if (!n || !o) {
    FUZZ_CHECK(folded == *newer);
    return;
  }
  const json::Object* f = folded.if_object();
  FUZZ_CHECK(f);
  for (const auto& [key, value] : *f) {
    const auto in_newer = n->find(key);
    if (in_newer == n->end()) {
      FUZZ_CHECK(key == "body" || key == "presentation");
      FUZZ_CHECK(o->find(key) != o->end() && o->find(key)->second == value);
    } else if (key != "body") {
      FUZZ_CHECK(in_newer->second == value);
    }
  }
  for (const auto& [key, value] : *n) {
    const auto in_folded = f->find(key);
    FUZZ_CHECK(in_folded != f->end());
    if (key != "body" || !value.is_object()) continue;
    // Body members of the newer version win; the older version's other members are added.
    const json::Object* body = in_folded->second.if_object();
    FUZZ_CHECK(body);
    for (const auto& [member, member_value] : *value.if_object()) {
      FUZZ_CHECK(body->find(member) != body->end() && body->find(member)->second == member_value);
    }
  }
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

void check_chunks(const std::string& text) {
  history::DetailRequest request{"s", "i", 3, 0};
  std::string joined;
  for (;;) {
    auto chunk = history::detail_chunk_from_text(request, text);
    FUZZ_CHECK(chunk);
    FUZZ_CHECK(chunk->offset == request.offset && chunk->text.size() <= history::kDetailChunkBytes);
    joined += chunk->text;
    if (!chunk->next_offset) break;
    FUZZ_CHECK(!chunk->text.empty() && *chunk->next_offset == joined.size());
    FUZZ_CHECK(!is_continuation(text[*chunk->next_offset]));
    request.offset = *chunk->next_offset;
  }
  FUZZ_CHECK(joined == text);
  request.offset = text.size() + 1;
  FUZZ_CHECK(!history::detail_chunk_from_text(request, text));
}

void check_detail(std::string_view input) {
  auto version = json::parse(input, item_options());
  if (!version) return;
  const std::string text = history::detail_text(*version);
  const json::Value* body = version->find("body");
  const json::Object* members = body ? body->if_object() : nullptr;
  if (members && members->size() == 1 && members->begin()->second.is_string()) {
    FUZZ_CHECK(text == *members->begin()->second.if_string());
  } else {
    auto back = json::parse(text, item_options());
    FUZZ_CHECK(back && *back == *version);
  }
  const history::DetailRequest first{"s", "i", 3, 0};
  auto chunk = history::detail_chunk(first, *version);
  auto from_text = history::detail_chunk_from_text(first, text);
  FUZZ_CHECK(chunk && from_text && *chunk == *from_text);

  // Long texts, to cross chunk boundaries inside multi-byte characters.
  std::string long_text;
  if (!text.empty()) {
    while (long_text.size() < 3 * history::kDetailChunkBytes) long_text += text;
  }
  check_chunks(long_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = orbivel_fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 11) {
    case 0:
      round_trip(text, history::read_history_request, write_text<history::HistoryRequest>);
      break;
    case 1:
      round_trip(text, history::read_history_cursor, write_text<history::HistoryCursor>);
      break;
    case 2:
      round_trip(text, history::read_history_item, write_text<history::HistoryItem>);
      break;
    case 3:
      round_trip(text, history::read_history_page, history::write_history_page);
      break;
    case 4:
      round_trip(text, history::read_detail_request, write_text<history::DetailRequest>);
      break;
    case 5:
      round_trip(text, history::read_detail_chunk, history::write_detail_chunk);
      break;
    case 6:
      if (auto item = json::parse(text, item_options())) check_preview(*item);
      break;
    case 7:
      check_preview_event(text, true);
      break;
    case 8:
      check_fold(text);
      break;
    case 9:
      check_detail(text);
      break;
    case 10:
      check_preview_event(text, false);
      break;
  }
  return 0;
}
