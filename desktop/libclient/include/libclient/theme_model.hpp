// The page's colours: five built-in themes and the imported ones, the person's choice ("follow
// the system" or one theme), and the stored document that keeps both on this device. The model
// does no I/O: it is built from the stored text the page read, hands back the text to store for
// each accepted change, and learns whether the page could store it.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::size_t kThemeTokenCount = 19;
extern const std::array<std::string_view, kThemeTokenCount> kThemeTokens;

inline constexpr std::size_t kThemeFileLimit = 65'536;
inline constexpr std::size_t kAppearanceTextLimit = 2'162'688;
inline constexpr std::size_t kCustomThemeLimit = 32;

struct ThemeDefinition {
  std::string name;
  std::string base;  // "light" or "dark"
  // Only the tokens the document gives, keyed by token name.
  std::map<std::string, std::string> colors;
};

struct Theme {
  std::string id;
  ThemeDefinition definition;
  bool custom = false;
};

// Reads a theme document; the error is the sentence the page shows.
support::Result<ThemeDefinition> read_theme(std::string_view text);
support::Result<ThemeDefinition> read_theme_value(const Json& value);
Json theme_document(const ThemeDefinition& definition);
// "custom-" and the SHA-256 of the document's canonical text.
std::string custom_theme_id(const ThemeDefinition& definition);

// The WCAG 2 contrast ratio of two "#RRGGBB" colours.
double contrast_ratio(std::string_view first, std::string_view second);

class ThemeModel {
 public:
  enum class Mode { light, dark, system };

  // `stored` is the text the page found (nothing when none); `load_failed` when reading it threw.
  ThemeModel(std::optional<std::string> stored, bool load_failed, bool system_dark, Mode mode);

  Json snapshot() const;
  // An action of the page: {"type": "select"|"import"|"remove"|"reset", ...}. Answers the text to
  // store when the change needs saving; the change holds only once saved(true) reports it stored.
  std::optional<std::string> apply(const Json& action);
  void saved(bool ok);
  void system_changed(bool system_dark);

  const std::optional<std::string>& chosen() const { return state_.chosen; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  struct State {
    std::optional<std::string> chosen;
    std::vector<Theme> custom;
  };

  const Theme* find(const State& state, std::string_view id) const;
  std::optional<std::string> stage(State next);
  Json resolved(const Theme& theme) const;

  std::vector<Theme> builtin_;
  State state_;
  std::optional<State> pending_;
  std::optional<std::string> error_;
  bool broken_ = false;
  bool system_dark_ = false;
};

support::Result<std::unique_ptr<Instance>> make_theme_model(const Json& args);

}  // namespace libclient
