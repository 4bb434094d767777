/*
 * Accepts short ASCII identifiers and refuses those containing a listed word anywhere, in any
 * letter case. The check lowers the text into a stack buffer and uses a table of first letters to
 * choose where to compare; safe_identifier copies only a text that passed.
 */
#include "diagnostics/identifier.hpp"

#include <array>

namespace diagnostics {
namespace {

// Words must be lowercase, as they are compared with lowered text, and non-empty, as word[0] is
// read.
constexpr std::array<std::string_view, 17> kRefusedWords = {
    "prompt",     "response", "argument", "output",      "secret",   "token",
    "credential", "cookie",   "header",   "environment", "command",  "error",
    "exception",  "message",  "file",     "path",        "workspace"};

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Whether a lowercase byte starts any refused word; identifiers are checked on every report, so
// the word comparisons run only at positions that can start one.
constexpr std::array<bool, 256> kStartsWord = [] {
  std::array<bool, 256> table{};
  for (std::string_view word : kRefusedWords) table[static_cast<unsigned char>(word[0])] = true;
  return table;
}();

}  // namespace

bool is_safe_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  // The length check above keeps writes within this buffer.
  std::array<char, kMaxIdentifierBytes> lowered;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_identifier_byte(c)) return false;
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lower(lowered.data(), text.size());
  // "myTokenId" becomes "mytokenid" and is refused at position 2; "profile" is refused for "file".
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (!kStartsWord[static_cast<unsigned char>(lower[i])]) continue;
    const std::string_view rest = lower.substr(i);
    for (std::string_view word : kRefusedWords) {
      if (word[0] == rest[0] && rest.starts_with(word)) return false;
    }
  }
  return true;
}

std::optional<std::string> safe_identifier(std::string_view text) {
  if (!is_safe_identifier(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace diagnostics
