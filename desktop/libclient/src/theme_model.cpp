/*
 * Keeps the user's theme choice and imported themes, and works out the colours and contrast
 * warnings to show. Changes take two steps: apply builds a candidate state and returns the text to
 * store, and saved commits that candidate once storing has succeeded. Until then snapshot shows
 * the old state, so the display does not run ahead of what is stored. Imported and stored themes
 * pass through the same reader, and an imported theme's id is a hash of its content. If the stored
 * text cannot be loaded or read, changes other than a reset are refused until a save succeeds.
 */
#include "libclient/theme_model.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/encoding/hex.hpp"
#include "support/encoding/sha256.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {

// The order is shared with Builtin::colors, which is matched by index. A token inserted here needs
// a colour at the same position in each built-in row.
const std::array<std::string_view, kThemeTokenCount> kThemeTokens = {
    "background",   "surface_variant", "surface",    "selected",  "border",
    "text",         "text_secondary",  "accent",     "on_accent", "success",
    "warning",      "error",           "text_muted", "button",    "on_button",
    "button_hover", "accent_hover",    "focus",      "on_error"};

namespace {

constexpr std::string_view kThemeTooLarge =
    "Theme file is too large. Choose a file smaller than 64 KiB.";
constexpr std::string_view kUnreadable =
    "Could not read this theme. Choose a Orbivel theme JSON file.";
constexpr std::string_view kVersion =
    "This theme version is not supported. Choose a version 1 theme.";
constexpr std::string_view kName = "Give the theme a name between 1 and 80 characters.";
constexpr std::string_view kColors =
    "Theme colors must use supported token names and #RRGGBB values. Check the theme file and "
    "try again.";
constexpr std::string_view kThemeUnavailable = "This theme is unavailable. Choose another theme.";
constexpr std::string_view kLibraryFull =
    "Your theme library is full. Remove a custom theme and try again.";
constexpr std::string_view kOnlyImported = "Only imported themes can be removed.";
constexpr std::string_view kSaveFailed = "Could not save your appearance. Try again.";
constexpr std::string_view kLoadFailed =
    "Could not load your appearance. Restart Orbivel or reset appearance to try again.";
constexpr std::string_view kStoredUnreadable =
    "Could not read saved themes. Reset appearance to restore the built-in themes.";
constexpr std::string_view kBroken =
    "Saved themes are unavailable. Restart Orbivel or reset appearance before making changes.";

// Both defaults must be ids found in kBuiltins, because snapshot dereferences the result of
// looking them up.
constexpr std::string_view kLightDefault = "github-light";
constexpr std::string_view kDarkDefault = "one-dark";

struct Builtin {
  std::string_view id;
  std::string_view name;
  std::string_view base;
  // Colours by position in kThemeTokens: the sixth entry of "github-light", "#24292F", is its
  // "text".
  std::array<std::string_view, kThemeTokenCount> colors;
};

// Row order matters: builtin_of_base picks rows 0 and 2 by index. Each row must also satisfy
// read_theme_value, since the constructor uses its result directly.
const Builtin kBuiltins[] = {
    {"github-light",
     "GitHub Light",
     "light",
     {"#FFFFFF", "#F6F8FA", "#FFFFFF", "#DDF4FF", "#D0D7DE", "#24292F", "#57606A", "#0969DA",
      "#FFFFFF", "#197E36", "#7D4E00", "#B3261E", "#626C77", "#292E36", "#FFFFFF", "#39414B",
      "#0757B7", "#0969DA", "#FFFFFF"}},
    {"catppuccin-latte",
     "Catppuccin Latte",
     "light",
     {"#EFF1F5", "#E6E9EF", "#FFFFFF", "#DCE0E8", "#BCC0CC", "#4C4F69", "#5C5F77", "#8031E7",
      "#FFFFFF", "#287218", "#845C0D", "#C8052F", "#5F6278", "#4C4F69", "#FFFFFF", "#5C5F77",
      "#7028CE", "#8031E7", "#FFFFFF"}},
    {"one-dark",
     "One Dark",
     "dark",
     {"#282C34", "#21252B", "#21252B", "#3E4451", "#4B5263", "#E0E4EB", "#AAB1BD", "#69B7F7",
      "#1C2530", "#98C379", "#E5C07B", "#FF9099", "#AAB1BD", "#61AFEF", "#1C2530", "#83C2F3",
      "#83C2F3", "#69B7F7", "#181825"}},
    {"catppuccin-mocha",
     "Catppuccin Mocha",
     "dark",
     {"#1E1E2E", "#181825", "#181825", "#45475A", "#585B70", "#CDD6F4", "#BAC2DE", "#CCA7F8",
      "#1E1E2E", "#A6E3A1", "#F9E2AF", "#FF98B5", "#AFB6D1", "#CBA6F7", "#1E1E2E", "#D9BEFA",
      "#D9BEFA", "#CCA7F8", "#181825"}},
    {"warm-neutral",
     "Warm Neutral",
     "light",
     {"#FAF7F2", "#F0ECE5", "#FFFFFF", "#EAE2D7", "#DAD2C6", "#302B25", "#6E6256", "#655444",
      "#FFFFFF", "#496D51", "#805E1A", "#A7312D", "#6F6358", "#655444", "#FFFFFF", "#514235",
      "#514235", "#655444", "#FFFFFF"}},
};

bool is_token(std::string_view name) {
  return std::find(kThemeTokens.begin(), kThemeTokens.end(), name) != kThemeTokens.end();
}

// Accepts exactly six hex digits in either case, so "#1a2B3c" passes while "#FFF" and "FFFFFF"
// fail. The colour arithmetic below depends on this check.
bool is_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes: "é" takes two bytes
// and counts as one.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if (!support::encoding::is_utf8_continuation(c)) ++count;
  }
  return count;
}

// The input must already be a hex digit, as is_colour ensures; anything outside the first two
// ranges is treated as an uppercase letter.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Turns two hex digits into linear light. "80" is 128, or about 0.502 of full scale, which the
// power branch maps to about 0.216. Values up to "0A" take the straight-line branch.
double channel(std::string_view hex) {
  const int value = hex_digit(hex[0]) * 16 + hex_digit(hex[1]);
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1. The offsets 1, 3 and 5 skip the "#"
// and step over the red, green and blue pairs.
double luminance(std::string_view colour) {
  return 0.2126 * channel(colour.substr(1, 2)) + 0.7152 * channel(colour.substr(3, 2)) +
         0.0722 * channel(colour.substr(5, 2));
}

// Any base other than "dark" gets the light row; read_theme_value has already limited the base to
// the two names.
const Builtin& builtin_of_base(std::string_view base) {
  return base == "dark" ? kBuiltins[2] : kBuiltins[0];
}

Json info_of(const Theme& theme) {
  return Json(support::json::Object{{"id", Json(theme.id)},
                                    {"name", Json(theme.definition.name)},
                                    {"kind", Json(theme.definition.base)},
                                    {"custom", Json(theme.custom)}});
}

// The stored document of either form; nothing when it is not one.
struct Stored {
  std::optional<std::string> chosen;
  std::vector<Theme> custom;
};

// Accepts two layouts, told apart by a "mode" member in the preferences. One bad part rejects the
// whole document, and the constructor then blocks changes rather than continuing with a partial
// library.
std::optional<Stored> read_stored(std::string_view text) {
  auto parsed = support::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& document = *parsed;
  const Json* version = document.find("version");
  const Json* preferences = document.find("preferences");
  const Json* custom = document.find("custom");
  if (!preferences || !preferences->is_object()) return std::nullopt;
  Stored out;
  const bool legacy = preferences->find("mode") != nullptr;
  if (legacy) {
    // The earlier form kept a mode and a theme for each appearance: a fixed mode becomes that
    // mode's theme, "system" becomes no choice.
    const Json* mode = preferences->find("mode");
    const Json* light = preferences->find("light");
    const Json* dark = preferences->find("dark");
    if (!mode->if_string() || (light && !light->if_string()) || (dark && !dark->if_string())) {
      return std::nullopt;
    }
    const std::string& m = *mode->if_string();
    if (m == "light") {
      // A missing per-mode theme falls back to the default, so preferences holding just mode
      // "dark" choose "one-dark".
      out.chosen = light ? *light->if_string() : std::string(kLightDefault);
    } else if (m == "dark") {
      out.chosen = dark ? *dark->if_string() : std::string(kDarkDefault);
    } else if (m != "system") {
      return std::nullopt;
    }
  } else {
    // The version is checked for the current layout alone; the earlier one is recognised by its
    // "mode" member.
    if (!version || !version->if_u64() || *version->if_u64() != 2) return std::nullopt;
    // "theme" is the sole key allowed. An empty object is valid and means no choice, so the system
    // appearance decides.
    for (const auto& [key, value] : *preferences->if_object()) {
      if (key != "theme" || !value.if_string()) return std::nullopt;
      out.chosen = *value.if_string();
    }
  }
  if (custom) {
    const auto* list = custom->if_array();
    if (!list || list->size() > kCustomThemeLimit) return std::nullopt;
    for (const Json& item : *list) {
      auto definition = read_theme_value(item);
      if (!definition) return std::nullopt;
      // Braced initialisers run left to right, so the id is computed from the definition before it
      // is moved away. Swapping the two would hash a moved-from value.
      Theme theme{custom_theme_id(*definition), std::move(*definition), true};
      // Equal content gives equal ids, so a repeated theme is dropped quietly instead of failing
      // the document.
      const bool repeated = std::any_of(out.custom.begin(), out.custom.end(),
                                        [&](const Theme& t) { return t.id == theme.id; });
      if (!repeated) out.custom.push_back(std::move(theme));
    }
  } else if (!legacy) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// The checks run from shape to detail, so the message fits the problem: a version that is not a
// number is unreadable, while a number other than 1 is an unsupported version. The result may lack
// colours, which resolved fills in later.
support::Result<ThemeDefinition> read_theme_value(const Json& value) {
  const auto* object = value.if_object();
  if (!object) return support::fail("theme.unreadable", std::string(kUnreadable));
  const Json* version = value.find("version");
  const Json* name = value.find("name");
  const Json* base = value.find("base");
  const Json* colors = value.find("colors");
  // The exact member count rejects documents with extra fields, which would otherwise be lost
  // without notice when the theme is written back.
  if (object->size() != 4 || !version || !version->is_number() || !name || !name->if_string() ||
      !base || !base->if_string() ||
      (*base->if_string() != "light" && *base->if_string() != "dark") || !colors ||
      !colors->is_object()) {
    return support::fail("theme.unreadable", std::string(kUnreadable));
  }
  if (!version->if_u64() || *version->if_u64() != 1) {
    return support::fail("theme.version", std::string(kVersion));
  }
  const std::size_t length = scalar_count(*name->if_string());
  if (length == 0 || length > 80) return support::fail("theme.name", std::string(kName));
  ThemeDefinition out{*name->if_string(), *base->if_string(), {}};
  // Not every token has to be present, but an unknown token or a malformed colour fails the whole
  // theme.
  for (const auto& [token, colour] : *colors->if_object()) {
    if (!is_token(token) || !colour.if_string() || !is_colour(*colour.if_string())) {
      return support::fail("theme.colors", std::string(kColors));
    }
    out.colors.emplace(token, *colour.if_string());
  }
  return out;
}

// The size is tested before parsing, so an oversized text is never parsed. A text exactly at the
// limit is refused too.
support::Result<ThemeDefinition> read_theme(std::string_view text) {
  if (text.size() >= kThemeFileLimit)
    return support::fail("theme.too_large", std::string(kThemeTooLarge));
  auto parsed = support::json::parse(text);
  if (!parsed) return support::fail("theme.unreadable", std::string(kUnreadable));
  return read_theme_value(*parsed);
}

// Writes what read_theme_value reads. The id is left out because it is recomputed from the content
// on loading.
Json theme_document(const ThemeDefinition& definition) {
  support::json::Object colors;
  for (const auto& [token, colour] : definition.colors) colors.emplace(token, Json(colour));
  return Json(support::json::Object{{"version", Json(1)},
                                    {"name", Json(definition.name)},
                                    {"base", Json(definition.base)},
                                    {"colors", Json(std::move(colors))}});
}

// Colours are hashed as written, so "#ffffff" and "#FFFFFF" give different ids. A change to this
// canonical form would change existing ids, and stored choices of custom themes would no longer be
// found.
std::string custom_theme_id(const ThemeDefinition& definition) {
  // Object members are written in byte order of their keys, as the canonical text wants.
  support::json::Object colors;
  for (const auto& [token, colour] : definition.colors) colors.emplace(token, Json(colour));
  const Json canonical(support::json::Array{Json(1), Json(definition.name), Json(definition.base),
                                            Json(std::move(colors))});
  support::encoding::Sha256 hash;
  hash.update(support::json::to_text(canonical));
  const auto digest = hash.finish();
  return "custom-" +
         support::encoding::hex_encode(support::encoding::ByteView(digest.data(), digest.size()));
}

// The order of the arguments does not matter. Black against white gives 1.05 / 0.05 = 21, and
// equal colours give 1; the added 0.05 also keeps the divisor above zero.
double contrast_ratio(std::string_view first, std::string_view second) {
  const double a = luminance(first);
  const double b = luminance(second);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Built-in themes are loaded first because the final check of the choice searches them. A failed
// load takes precedence over any stored text, and either kind of failure leaves the model usable
// for display with the built-in themes.
ThemeModel::ThemeModel(std::optional<std::string> stored, bool load_failed, bool system_dark,
                       Mode mode)
    : system_dark_(system_dark) {
  for (const Builtin& b : kBuiltins) {
    support::json::Object colors;
    for (std::size_t i = 0; i < kThemeTokenCount; ++i) {
      colors.emplace(std::string(kThemeTokens[i]), Json(b.colors[i]));
    }
    const Json document(support::json::Object{{"version", Json(1)},
                                              {"name", Json(b.name)},
                                              {"base", Json(b.base)},
                                              {"colors", Json(std::move(colors))}});
    auto definition = read_theme_value(document);
    builtin_.push_back(Theme{std::string(b.id), std::move(*definition), false});
  }
  if (load_failed) {
    error_ = std::string(kLoadFailed);
    broken_ = true;
  } else if (stored) {
    std::optional<Stored> read;
    if (stored->size() <= kAppearanceTextLimit) read = read_stored(*stored);
    if (!read) {
      error_ = std::string(kStoredUnreadable);
      broken_ = true;
    } else {
      state_.chosen = std::move(read->chosen);
      state_.custom = std::move(read->custom);
    }
  }
  // The mode argument seeds a choice just when no text was stored. A stored document without a
  // choice keeps its meaning of following the system.
  if (!state_.chosen && !stored && mode != Mode::system) {
    state_.chosen = std::string(mode == Mode::dark ? kDarkDefault : kLightDefault);
  }
  // A stored id that no longer names a theme is dropped, and snapshot then falls back to the
  // system default.
  if (state_.chosen && !find(state_, *state_.chosen)) state_.chosen.reset();
}

// Takes the state as an argument so that a candidate can be searched before it is committed. The
// pointer refers into builtin_ or state.custom and is valid only while that list stays unchanged.
const Theme* ThemeModel::find(const State& state, std::string_view id) const {
  for (const Theme& t : builtin_) {
    if (t.id == id) return &t;
  }
  for (const Theme& t : state.custom) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Prepares a change without applying it: state_ stays as it was until saved reports success.
// Returning nothing means error_ has been set and no candidate is pending.
std::optional<std::string> ThemeModel::stage(State next) {
  // Covers removal of the chosen theme: the candidate loses its choice instead of pointing at a
  // missing id.
  if (next.chosen && !find(next, *next.chosen)) next.chosen.reset();
  support::json::Object preferences;
  if (next.chosen) preferences.emplace("theme", Json(*next.chosen));
  support::json::Array custom;
  for (const Theme& t : next.custom) custom.push_back(theme_document(t.definition));
  std::string text = support::json::to_text(
      Json(support::json::Object{{"version", Json(2)},
                                 {"preferences", Json(std::move(preferences))},
                                 {"custom", Json(std::move(custom))}}));
  // The same limit guards reading in the constructor, so a text that passes here is not refused
  // for its size on the next load.
  if (text.size() > kAppearanceTextLimit) {
    error_ = std::string(kSaveFailed);
    return std::nullopt;
  }
  pending_ = std::move(next);
  return text;
}

// Does nothing without a pending candidate, so a repeated report has no effect. Success also lifts
// the broken state, which is how a reset restores normal use.
void ThemeModel::saved(bool ok) {
  if (!pending_) return;
  if (ok) {
    state_ = std::move(*pending_);
    error_.reset();
    broken_ = false;
  } else {
    error_ = std::string(kSaveFailed);
  }
  pending_.reset();
}

std::optional<std::string> ThemeModel::apply(const Json& action) {
  // A new action abandons any unsaved candidate, even if the action then fails, so just the latest
  // staged change can be committed.
  pending_.reset();
  const Json* type = action.find("type");
  const std::string kind = type && type->if_string() ? *type->if_string() : std::string();
  // Must come before the broken_ test, as it is the one action allowed then. The empty state drops
  // the choice and all imported themes.
  if (kind == "reset") return stage(State{});
  if (broken_) {
    error_ = std::string(kBroken);
    return std::nullopt;
  }
  const Json* id = action.find("id");
  if (kind == "select") {
    State next = state_;
    // A missing or null id is a real selection: it clears the choice and returns to following the
    // system.
    if (!id || id->is_null()) {
      next.chosen.reset();
    } else if (!id->if_string() || !find(state_, *id->if_string())) {
      error_ = std::string(kThemeUnavailable);
      return std::nullopt;
    } else {
      next.chosen = *id->if_string();
    }
    return stage(std::move(next));
  }
  if (kind == "import") {
    const Json* json = action.find("json");
    // Without JSON text an empty string is read, so the action ends in the reader's normal error
    // path.
    auto definition =
        json && json->if_string() ? read_theme(*json->if_string()) : read_theme(std::string_view());
    if (!definition) {
      error_ = definition.error().message;
      return std::nullopt;
    }
    Theme theme{custom_theme_id(*definition), std::move(*definition), true};
    State next = state_;
    // Importing a theme that is already present succeeds without adding a copy, even when the
    // library is full. An import does not select the theme.
    if (!find(next, theme.id)) {
      if (next.custom.size() >= kCustomThemeLimit) {
        error_ = std::string(kLibraryFull);
        return std::nullopt;
      }
      next.custom.push_back(std::move(theme));
    }
    return stage(std::move(next));
  }
  if (kind == "remove") {
    State next = state_;
    const std::string target = id && id->if_string() ? *id->if_string() : std::string();
    // The search covers imported themes alone, so the id of a built-in theme gets the "only
    // imported" message.
    auto it = std::find_if(next.custom.begin(), next.custom.end(),
                           [&](const Theme& t) { return t.id == target; });
    if (it == next.custom.end()) {
      error_ = std::string(kOnlyImported);
      return std::nullopt;
    }
    next.custom.erase(it);
    return stage(std::move(next));
  }
  error_ = std::string(kThemeUnavailable);
  return std::nullopt;
}

// Needs no save, since the value is not part of the stored text. It affects the active theme only
// while no choice is set.
void ThemeModel::system_changed(bool system_dark) {
  system_dark_ = system_dark;
}

// Completes a theme with colours from the built-in of the same base and lists which tokens were
// filled in. A dark theme that sets just "background" takes the other 18 from "one-dark".
Json ThemeModel::resolved(const Theme& theme) const {
  const Builtin& fallback = builtin_of_base(theme.definition.base);
  support::json::Object colors;
  support::json::Array fallback_tokens;
  for (std::size_t i = 0; i < kThemeTokenCount; ++i) {
    const std::string token(kThemeTokens[i]);
    auto own = theme.definition.colors.find(token);
    if (own != theme.definition.colors.end()) {
      colors.emplace(token, Json(own->second));
    } else {
      colors.emplace(token, Json(fallback.colors[i]));
      fallback_tokens.push_back(Json(token));
    }
  }
  // The loop above has set every token, so the lookup succeeds for names in kThemeTokens; it is
  // not checked for others. The reference points into colors, so checks must finish before colors
  // is moved into the result.
  auto colour = [&](std::string_view token) -> const std::string& {
    return *colors.find(token)->second.if_string();
  };
  support::json::Array warnings;
  auto check = [&](std::string_view first, std::string_view second) {
    // A ratio of exactly 4.5 passes. Filled-in colours are checked as well, so a theme that sets a
    // few tokens can be warned about how they pair with the fallback.
    if (contrast_ratio(colour(first), colour(second)) < 4.5) {
      warnings.push_back(
          Json("Low contrast between " + std::string(first) + " and " + std::string(second) + "."));
    }
  };
  for (std::string_view fg :
       {"text", "text_secondary", "text_muted", "accent", "success", "warning", "error"}) {
    for (std::string_view bg : {"background", "surface", "selected"}) check(fg, bg);
  }
  check("on_accent", "accent");
  check("on_accent", "accent_hover");
  check("on_button", "button");
  check("on_button", "button_hover");
  check("on_error", "error");
  return Json(support::json::Object{{"info", info_of(theme)},
                                    {"colors", Json(std::move(colors))},
                                    {"fallback_tokens", Json(std::move(fallback_tokens))},
                                    {"warnings", Json(std::move(warnings))}});
}

// Reports committed state, so a change still waiting for saved is absent. The active lookup falls
// back to a built-in default, which is why dereferencing it is valid.
Json ThemeModel::snapshot() const {
  const Theme* active = state_.chosen ? find(state_, *state_.chosen) : nullptr;
  if (!active) active = find(state_, system_dark_ ? kDarkDefault : kLightDefault);
  support::json::Array themes;
  support::json::Array previews;
  // One helper fills both lists, so themes and previews line up index by index, built-in themes
  // first.
  auto list = [&](const Theme& t) {
    themes.push_back(info_of(t));
    previews.push_back(resolved(t));
  };
  for (const Theme& t : builtin_) list(t);
  for (const Theme& t : state_.custom) list(t);
  support::json::Object preferences;
  if (state_.chosen) preferences.emplace("theme", Json(*state_.chosen));
  support::json::Object out{{"preferences", Json(std::move(preferences))},
                            {"themes", Json(std::move(themes))},
                            {"active", resolved(*active)},
                            {"previews", Json(std::move(previews))}};
  // The error remains in later snapshots until a save succeeds or another failure replaces it.
  if (error_) out.emplace("error", Json(*error_));
  return Json(std::move(out));
}

namespace {

// The page's view: apply answers {snapshot} or {save: text}; in the second case the page stores
// the text and reports with saved {ok}, which answers the snapshot.
class ThemeInstance final : public Instance {
 public:
  ThemeInstance(std::optional<std::string> stored, bool load_failed, bool dark,
                ThemeModel::Mode mode)
      : model_(std::move(stored), load_failed, dark, mode) {}

  Outcome call(std::string_view method, const Json& arg) override {
    if (method == "snapshot") return model_.snapshot();
    if (method == "apply") {
      if (!arg.is_object()) return support::fail("invalid_argument", "apply: an action is needed");
      auto text = model_.apply(arg);
      // A failed action is not reported as a failed call: the caller gets a snapshot whose "error"
      // member explains it.
      if (text) return Json(support::json::Object{{"save", Json(std::move(*text))}});
      return Json(support::json::Object{{"snapshot", model_.snapshot()}});
    }
    if (method == "saved") {
      const Json* ok = arg.find("ok");
      if (!ok || !ok->if_bool()) return support::fail("invalid_argument", "saved: ok is needed");
      model_.saved(*ok->if_bool());
      return model_.snapshot();
    }
    if (method == "system_changed") {
      const Json* dark = arg.find("dark");
      if (!dark || !dark->if_bool()) {
        return support::fail("invalid_argument", "system_changed: dark is needed");
      }
      model_.system_changed(*dark->if_bool());
      return model_.snapshot();
    }
    return unknown_method(method);
  }

 private:
  ThemeModel model_;
};

}  // namespace

support::Result<std::unique_ptr<Instance>> make_theme_model(const Json& args) {
  if (!args.is_object()) return support::fail("invalid_argument", "ThemeModel needs its options");
  const Json* stored = args.find("stored");
  const Json* load_failed = args.find("load_failed");
  const Json* dark = args.find("system_dark");
  const Json* mode = args.find("mode");
  // Null and absent both mean that nothing was stored; any other value that is not text is
  // refused.
  if (stored && !stored->is_null() && !stored->if_string()) {
    return support::fail("invalid_argument", "ThemeModel: stored must be text");
  }
  if (!dark || !dark->if_bool()) {
    return support::fail("invalid_argument", "ThemeModel needs system_dark (a boolean)");
  }
  // An absent or unrecognised mode counts as system, whereas system_dark has no default and must
  // be given.
  ThemeModel::Mode m = ThemeModel::Mode::system;
  if (mode && mode->if_string() && *mode->if_string() == "light") m = ThemeModel::Mode::light;
  if (mode && mode->if_string() && *mode->if_string() == "dark") m = ThemeModel::Mode::dark;
  std::optional<std::string> text;
  if (stored && stored->if_string()) text = *stored->if_string();
  const bool failed = load_failed && load_failed->if_bool() && *load_failed->if_bool();
  return std::unique_ptr<Instance>(new ThemeInstance(std::move(text), failed, *dark->if_bool(), m));
}

}  // namespace libclient
