// The composer reads its drafts back from local storage and the model catalog reads the agent's
// replies about coding agents and models. Each line of the input is one event, given to both
// workflows; whatever it holds, both answer, and every draft the composer writes reads back as
// a draft it can restore.
#include <cstdint>
#include <optional>
#include <string>

#include "check.hpp"
#include "libclient/composer_workflow.hpp"
#include "libclient/model_catalog_workflow.hpp"
#include "support/json/parse.hpp"

namespace {

using libclient::Json;

constexpr std::string_view kRestoreFailed =
    "Can\u2019t restore this draft. Your saved data has been kept.";

const std::string* text_of(const Json& value, std::string_view name) {
  const Json* member = value.find(name);
  return member ? member->if_string() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  libclient::ComposerWorkflow composer;
  libclient::ModelCatalogWorkflow catalog;
  std::optional<Json> source;
  std::string_view rest = orbivel_fuzz::as_text(data, size);
  for (int events = 0; !rest.empty() && events < 64; ++events) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto event = support::json::parse(line);
    if (!event || !event->is_object()) continue;
    if (const std::string* type = text_of(*event, "type"); type && *type == "source") {
      if (const Json* facts = event->find("source"); facts && facts->is_object()) source = *facts;
    }
    if (auto loaded = catalog.dispatch(*event)) {
      for (const Json& effect : *loaded->find("effects")->if_array()) {
        (void)catalog.is_effect_current(effect);
      }
      FUZZ_CHECK(catalog.snapshot().is_object());
    }
    auto result = composer.dispatch(*event);
    if (!result) continue;
    for (const Json& effect : *result->find("effects")->if_array()) {
      (void)composer.is_effect_current(effect);
      const std::string* type = text_of(effect, "type");
      if (!type || *type != "save" || !source) continue;
      const std::string* key = text_of(effect, "key");
      const std::string* selected = text_of(*source, "key");
      if (!key || !selected || *key != *selected) continue;
      // What was written restores in a fresh composer on the same selection.
      libclient::ComposerWorkflow reloaded;
      Json restore;
      restore["type"] = Json("source");
      restore["source"] = *source;
      restore["document"] = *effect.find("document");
      FUZZ_CHECK(reloaded.dispatch(restore));
      const Json snapshot = reloaded.snapshot();
      const std::string* message = text_of(snapshot, "message");
      FUZZ_CHECK(!message || *message != kRestoreFailed);
    }
    FUZZ_CHECK(composer.snapshot().is_object());
  }
  return 0;
}
