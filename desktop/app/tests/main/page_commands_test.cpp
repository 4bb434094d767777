// The page names every command it calls once, in frontend/src/shell/commands.ts (its type check
// holds each call to those names); each of them must be a row of the desktop's command table, or
// the page would call a name the shell answers "not found".
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "main/dispatcher.hpp"

namespace main = orbivel_desktop::main;

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text between `start` and the first `end` after it ("" when either is missing).
std::string_view block(std::string_view text, std::string_view start, std::string_view end) {
  const auto from = text.find(start);
  if (from == std::string_view::npos) return {};
  const auto to = text.find(end, from + start.size());
  if (to == std::string_view::npos) return {};
  return text.substr(from + start.size(), to - from - start.size());
}

// The single-quoted strings of `text`, skipping line comments.
std::vector<std::string> quoted(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "//") {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (text[i] == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) break;
      out.emplace_back(text.substr(i + 1, close - i - 1));
      i = close;
    }
  }
  return out;
}

TEST(PageCommands, EveryNameThePageCallsIsACommandOfTheTable) {
  const std::string source = read_file(ORBIVEL_PAGE_COMMANDS);
  ASSERT_FALSE(source.empty()) << ORBIVEL_PAGE_COMMANDS;
  const auto page = quoted(block(source, "PAGE_COMMANDS = [", "] as const"));
  const auto window = quoted(block(source, "WINDOW_COMMANDS = {", "} as const"));
  // The page's lists as they stand: a change to the file's shape must not pass as an empty list.
  ASSERT_GE(page.size(), 40u);
  // Each entry of the window list is a key and its command; the keys are unquoted.
  ASSERT_EQ(window.size(), 5u);

  for (const auto& name : page) {
    const main::CommandSpec* spec = main::find_command(name);
    EXPECT_NE(spec, nullptr) << name << " is called by the page but is no command";
    if (spec) {
      EXPECT_FALSE(spec->name.starts_with("plugin:")) << name;
    }
  }
  for (const auto& name : window) {
    EXPECT_TRUE(name.starts_with("plugin:window|")) << name;
    EXPECT_NE(main::find_command(name), nullptr)
        << name << " is called by the page but is no command";
  }
}

}  // namespace
