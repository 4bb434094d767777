// The conversation workflow reads what the agent sends: history windows, durable item payloads
// and stream frames, whose texts come from coding agents. Each line of the input is one event;
// whatever it holds, the answer is JSON text, and the page's copy kept by patches (previews that
// only grew travel as their new text) stays equal to the workflow's own snapshot.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "check.hpp"
#include "libclient/conversation_workflow.hpp"
#include "support/json/parse.hpp"

namespace {

using libclient::Json;

// The host's patch rule, over item JSON keyed by id.
void apply_patch(std::vector<Json>& copy, const Json& patch) {
  std::map<std::string, Json> by_id;
  if (!*patch.find("reset")->if_bool()) {
    for (const Json& item : copy) by_id[*item.find("item_id")->if_string()] = item;
  }
  std::vector<std::string> order;
  for (const Json& item : copy) order.push_back(*item.find("item_id")->if_string());
  for (const Json& id : *patch.find("removed_item_ids")->if_array()) by_id.erase(*id.if_string());
  for (const Json& item : *patch.find("items")->if_array()) {
    const std::string id = *item.find("item_id")->if_string();
    Json whole = item;
    if (const Json* append = item.find("live_preview_append")) {
      auto held = by_id.find(id);
      FUZZ_CHECK(held != by_id.end());
      const Json* before = held->second.find("live_preview");
      const std::uint64_t from = *item.find("live_preview_from")->if_u64();
      FUZZ_CHECK((before ? before->if_string()->size() : 0) == from);
      whole.if_object()->erase("live_preview_append");
      whole.if_object()->erase("live_preview_from");
      whole["live_preview"] =
          Json((before ? *before->if_string() : std::string()) + *append->if_string());
    }
    by_id[id] = std::move(whole);
  }
  if (const Json* listed = patch.find("order")) {
    order.clear();
    for (const Json& id : *listed->if_array()) order.push_back(*id.if_string());
  }
  copy.clear();
  for (const auto& id : order) {
    auto found = by_id.find(id);
    FUZZ_CHECK(found != by_id.end());
    copy.push_back(found->second);
  }
  FUZZ_CHECK(copy.size() == by_id.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Limits = libclient::ConversationLimits;
  libclient::ConversationWorkflow workflow;
  std::vector<Json> copy;
  auto first = workflow.patch_since(std::nullopt);
  FUZZ_CHECK(first);
  apply_patch(copy, *first);
  std::uint32_t held = workflow.header().revision;
  std::string_view rest = orbivel_fuzz::as_text(data, size);
  for (int events = 0; !rest.empty() && events < 64; ++events) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto event = support::json::parse(line);
    if (!event) continue;
    if (!workflow.dispatch(*event)) continue;
    FUZZ_CHECK(workflow.header().revision >= held);
    FUZZ_CHECK(workflow.item_count() <= Limits::kItems);
    FUZZ_CHECK(workflow.text_budget() <= Limits::kTextBudget);
    if (auto patch = workflow.patch_since(held)) {
      apply_patch(copy, *patch);
      held = workflow.header().revision;
    }
    const Json snapshot = workflow.snapshot();
    const auto& items = *snapshot.find("items")->if_array();
    FUZZ_CHECK(items.size() == copy.size());
    for (std::size_t n = 0; n < items.size(); ++n) FUZZ_CHECK(items[n] == copy[n]);
  }
  return 0;
}
