/*
 * Checks ThemeModel, which picks the active theme, manages imported themes and works out the text
 * to store. An action goes through apply(), which answers text when there is something to save;
 * the caller then reports the outcome with saved(), and commit() does both steps here. A refused
 * action leaves a sentence in the snapshot, which error_of() reads. With no theme chosen, the
 * appearance follows the system or a fixed mode. A model built over stored text takes up the saved
 * choice, or refuses changes until a reset when that text is unusable.
 */
#include "libclient/theme_model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient {
namespace theme_model_test {

using Mode = ThemeModel::Mode;

// The text must be valid JSON, as the result is used without a check. Bad theme documents still
// get through because import_action() wraps them in a string.
Json action(std::string_view text) {
  return *support::json::parse(text);
}

std::string active_id(const ThemeModel& model) {
  return *model.snapshot().find("active")->find("info")->find("id")->if_string();
}

// An empty string means that the snapshot has no error. The snapshot stays in a local because the
// pointer from find() refers to it.
std::string error_of(const ThemeModel& model) {
  const Json snapshot = model.snapshot();
  const Json* error = snapshot.find("error");
  return error ? *error->if_string() : std::string();
}

// Applies an action and stores what it asks to store; answers the stored text.
std::string commit(ThemeModel& model, std::string_view text, bool ok = true) {
  auto save = model.apply(action(text));
  // With nothing to store there is no save to report, so saved() is not called and the caller gets
  // an empty string.
  if (!save) return {};
  model.saved(ok);
  return *save;
}

// The colors are raw JSON members without the outer braces, and the name is not escaped. The
// defaults give a version that imports and a light base.
std::string theme_text(std::string_view name, std::string_view colors, int version = 1,
                       std::string_view base = "light") {
  return R"({"version":)" + std::to_string(version) + R"(,"name":")" + std::string(name) +
         R"(","base":")" + std::string(base) + R"(","colors":{)" + std::string(colors) + "}}";
}

// The document travels as a string inside the action, so its quotes must be escaped.
// write_string() also adds the outer quotes.
std::string import_action(const std::string& document) {
  std::string quoted;
  support::json::write_string(document, quoted);
  return R"({"type":"import","json":)" + quoted + "}";
}

TEST(ThemeModel, FollowsTheSystemUntilAThemeIsChosen) {
  // The arguments are the stored text, whether loading it failed, whether the system is dark, and
  // the mode. Here nothing is stored and the system is dark, which gives one-dark.
  ThemeModel model(std::nullopt, false, true, Mode::system);
  EXPECT_EQ(active_id(model), "one-dark");
  EXPECT_EQ(*model.snapshot().find("active")->find("colors")->find("background")->if_string(),
            "#282C34");
  model.system_changed(false);
  EXPECT_EQ(active_id(model), "github-light");
  const std::string stored = commit(model, R"({"type":"select","id":"warm-neutral"})");
  EXPECT_EQ(stored, R"({"custom":[],"preferences":{"theme":"warm-neutral"},"version":2})");
  // The system turns dark again, but a chosen theme no longer follows it.
  model.system_changed(true);
  EXPECT_EQ(active_id(model), "warm-neutral");

  // A new model over the stored text keeps the choice; a mode default never overrides it.
  ThemeModel again(stored, false, true, Mode::dark);
  EXPECT_EQ(active_id(again), "warm-neutral");
  EXPECT_EQ(error_of(again), "");
  // With nothing stored, a light mode wins over the dark system.
  EXPECT_EQ(active_id(ThemeModel(std::nullopt, false, true, Mode::light)), "github-light");
}

TEST(ThemeModel, EveryBuiltInThemeIsCompleteAndWarningsAreExact) {
  ThemeModel model(std::nullopt, false, false, Mode::system);
  const Json snapshot = model.snapshot();
  // This refers into the snapshot above, which must stay alive while the previews are read.
  const auto& previews = *snapshot.find("previews")->if_array();
  ASSERT_EQ(previews.size(), 5u);
  for (const Json& preview : previews) {
    EXPECT_EQ(preview.find("colors")->if_object()->size(), kThemeTokenCount);
    EXPECT_TRUE(preview.find("fallback_tokens")->if_array()->empty());
  }
  // This gray on white comes to about 4.48, just under the 4.5 threshold. Black on white gives the
  // largest ratio, (1 + 0.05) / (0 + 0.05) = 21.
  EXPECT_LT(contrast_ratio("#777777", "#FFFFFF"), 4.5);
  EXPECT_NEAR(contrast_ratio("#000000", "#FFFFFF"), 21.0, 1e-9);

  // text_muted close to selected; the other tokens come from GitHub Light.
  commit(model,
         import_action(theme_text("Muted", R"("text_muted":"#dddddd","selected":"#DDDDDD")")));
  const Json after = model.snapshot();
  // The five built-in themes take places 0 to 4, so the import is at 5. It sets two colors and the
  // remaining tokens are filled in, which is why the fallback list is two short of the full count.
  const Json& imported = (*after.find("previews")->if_array())[5];
  EXPECT_EQ(imported.find("fallback_tokens")->if_array()->size(), kThemeTokenCount - 2);
  bool warned = false;
  for (const Json& w : *imported.find("warnings")->if_array()) {
    warned |= *w.if_string() == "Low contrast between text_muted and selected.";
  }
  EXPECT_TRUE(warned);
}

TEST(ThemeModel, ImportRefusesBadDocumentsWithTheirSentence) {
  struct Case {
    std::string document;
    std::string_view error;
  };
  // A three-digit color is refused, and so is shadow, although its value is well formed. The last
  // document is 65,536 spaces, exactly 64 KiB: the limit itself is already too large, and the size
  // must be checked before parsing, or the "Could not read" sentence would appear instead.
  const Case cases[] = {
      {theme_text("V2", "", 2), "This theme version is not supported. Choose a version 1 theme."},
      {theme_text(std::string(81, 'n'), ""), "Give the theme a name between 1 and 80 characters."},
      {theme_text("", ""), "Give the theme a name between 1 and 80 characters."},
      {theme_text("Short", R"("text":"#FFF")"),
       "Theme colors must use supported token names and #RRGGBB values. Check the theme file "
       "and try again."},
      {theme_text("Shadow", R"("shadow":"#FFFFFF")"),
       "Theme colors must use supported token names and #RRGGBB values. Check the theme file "
       "and try again."},
      {"not json", "Could not read this theme. Choose a Orbivel theme JSON file."},
      {theme_text("Base", "", 1, "sepia"),
       "Could not read this theme. Choose a Orbivel theme JSON file."},
      {std::string(65'536, ' '), "Theme file is too large. Choose a file smaller than 64 KiB."},
  };
  // Each case gets a new model, so an error can't carry over from the one before. A refused import
  // must also leave the five built-in themes as they were.
  for (const Case& c : cases) {
    ThemeModel model(std::nullopt, false, false, Mode::system);
    EXPECT_FALSE(model.apply(action(import_action(c.document))));
    EXPECT_EQ(error_of(model), c.error) << c.document.substr(0, 60);
    EXPECT_EQ(model.snapshot().find("themes")->if_array()->size(), 5u);
  }
  // 80 characters that are not ASCII still fit.
  std::string name;
  // In UTF-8 this letter takes two bytes, so the name has 160 bytes but 80 characters. The limit
  // counts characters.
  for (int i = 0; i < 80; ++i) name += "é";
  ThemeModel model(std::nullopt, false, false, Mode::system);
  EXPECT_TRUE(model.apply(action(import_action(theme_text(name, "")))));
}

TEST(ThemeModel, ImportedIdsIgnoreMemberOrderAndTheLibraryHoldsThirtyTwo) {
  const std::string a = theme_text("Mine", R"("accent":"#112233","text":"#000000")");
  const std::string b =
      R"({"colors":{"text":"#000000","accent":"#112233"},"base":"light","name":"Mine","version":1})";
  // Both texts hold the same theme with its members in another order. The id depends on the
  // content read from them, so it must be the same.
  const std::string id = custom_theme_id(*read_theme(std::string_view(a)));
  EXPECT_EQ(id, custom_theme_id(*read_theme(std::string_view(b))));
  EXPECT_EQ(id.size(), 7u + 64u);

  ThemeModel model(std::nullopt, false, false, Mode::system);
  // The names differ because equal content would give equal ids and would not fill the library.
  for (int i = 0; i < 32; ++i) {
    ASSERT_FALSE(commit(model, import_action(theme_text("T" + std::to_string(i), ""))).empty());
  }
  EXPECT_EQ(error_of(model), "");
  EXPECT_FALSE(model.apply(action(import_action(theme_text("T32", "")))));
  EXPECT_EQ(error_of(model), "Your theme library is full. Remove a custom theme and try again.");
  // One already imported is no error, even with a full library.
  commit(model, import_action(theme_text("T5", "")));
  EXPECT_EQ(error_of(model), "");
  // Five built-in and 32 imported themes: the refused T32 and the repeated T5 added none.
  EXPECT_EQ(model.snapshot().find("themes")->if_array()->size(), 37u);
}

TEST(ThemeModel, RemovingTheChosenImportedThemeFollowsTheSystemAgain) {
  ThemeModel model(std::nullopt, false, true, Mode::system);
  const std::string document = theme_text("Mine", "", 1, "dark");
  const std::string id = custom_theme_id(*read_theme(std::string_view(document)));
  commit(model, import_action(document));
  commit(model, R"({"type":"select","id":")" + id + R"("})");
  EXPECT_EQ(active_id(model), id);
  // A built-in theme can't be removed, and the refusal leaves the chosen theme in place for the
  // next step.
  EXPECT_FALSE(model.apply(action(R"({"type":"remove","id":"github-light"})")));
  EXPECT_EQ(error_of(model), "Only imported themes can be removed.");
  const std::string stored = commit(model, R"({"type":"remove","id":")" + id + R"("})");
  // Removing the chosen theme clears the preference too, so the stored text doesn't point to an id
  // that is gone.
  EXPECT_EQ(stored, R"({"custom":[],"preferences":{},"version":2})");
  EXPECT_EQ(active_id(model), "one-dark");
  EXPECT_FALSE(model.chosen());
  EXPECT_FALSE(model.apply(action(R"({"type":"select","id":"nope"})")));
  EXPECT_EQ(error_of(model), "This theme is unavailable. Choose another theme.");
}

TEST(ThemeModel, AFailedSaveKeepsThePreviousAppearance) {
  ThemeModel model(std::nullopt, false, false, Mode::system);
  // apply() answers the text, but the save is reported as failed. The choice must not take effect,
  // and the same action works once a save succeeds.
  commit(model, R"({"type":"select","id":"catppuccin-mocha"})", false);
  EXPECT_EQ(error_of(model), "Could not save your appearance. Try again.");
  EXPECT_EQ(active_id(model), "github-light");
  commit(model, R"({"type":"select","id":"catppuccin-mocha"})");
  EXPECT_EQ(error_of(model), "");
  EXPECT_EQ(active_id(model), "catppuccin-mocha");
}

TEST(ThemeModel, UnusableStorageFallsBackAndOnlyResetWorks) {
  struct Case {
    std::optional<std::string> stored;
    bool load_failed;
    std::string_view error;
  };
  // One wrong part makes the whole text unusable: a theme id that is a number, or a single
  // incomplete custom theme. The last text is one character over the limit.
  const Case cases[] = {
      {std::nullopt, true,
       "Could not load your appearance. Restart Orbivel or reset appearance to try again."},
      {"{not json", false,
       "Could not read saved themes. Reset appearance to restore the built-in themes."},
      {R"({"version":2,"preferences":{"theme":1},"custom":[]})", false,
       "Could not read saved themes. Reset appearance to restore the built-in themes."},
      {R"({"version":2,"preferences":{},"custom":[{"version":1}]})", false,
       "Could not read saved themes. Reset appearance to restore the built-in themes."},
      {std::string(kAppearanceTextLimit + 1, ' '), false,
       "Could not read saved themes. Reset appearance to restore the built-in themes."},
  };
  for (const Case& c : cases) {
    ThemeModel model(c.stored, c.load_failed, true, Mode::system);
    EXPECT_EQ(error_of(model), c.error);
    // Unusable storage still gives a working appearance, taken from the dark system.
    EXPECT_EQ(active_id(model), "one-dark");
    // The refused change replaces the loading error with its own sentence, so the first error has
    // to be checked before this step.
    EXPECT_FALSE(model.apply(action(R"({"type":"select","id":"warm-neutral"})")));
    EXPECT_EQ(error_of(model),
              "Saved themes are unavailable. Restart Orbivel or reset appearance before making "
              "changes.");
    // A reset is accepted in this state and answers fresh, empty text. Once that is saved, changes
    // work again, as the last line shows.
    EXPECT_EQ(commit(model, R"({"type":"reset"})"),
              R"({"custom":[],"preferences":{},"version":2})");
    EXPECT_EQ(error_of(model), "");
    EXPECT_TRUE(model.apply(action(R"({"type":"select","id":"warm-neutral"})")));
  }
}

TEST(ThemeModel, TheEarlierStoredFormMapsItsMode) {
  struct Case {
    std::string_view mode;
    std::optional<std::string> chosen;
  };
  // This form has no version and holds one theme for each mode. The mode decides which of them
  // becomes the choice; with system neither does, although both are present.
  const Case cases[] = {{"light", "warm-neutral"}, {"dark", "catppuccin-mocha"}, {"system", {}}};
  for (const Case& c : cases) {
    const std::string stored = R"({"preferences":{"mode":")" + std::string(c.mode) +
                               R"(","light":"warm-neutral","dark":"catppuccin-mocha"}})";
    ThemeModel model(stored, false, false, Mode::system);
    EXPECT_EQ(error_of(model), "") << c.mode;
    EXPECT_EQ(model.chosen(), c.chosen) << c.mode;
  }
}

}  // namespace theme_model_test
}  // namespace libclient
