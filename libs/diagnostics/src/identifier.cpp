#include "diagnostics/identifier.hpp"

#include <array>

namespace diagnostics {
namespace {

constexpr std::array<std::string_view, 17> kRefusedWords = {
    "prompt",     "response", "argument", "output",      "secret",   "token",
    "credential", "cookie",   "header",   "environment", "command",  "error",
    "exception",  "message",  "file",     "path",        "workspace"};

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Every admitted byte lowercases by setting bit 5: letters become lower case, digits, "." and
// "-" stay, and "_" becomes DEL, which no refused word contains.
char lowered(char c) {
  return static_cast<char>(c | 0x20);
}

// Whether a lowercase byte starts any refused word; identifiers are checked on every report, so
// the word comparisons run only at positions that can start one.
constexpr std::array<bool, 256> kStartsWord = [] {
  std::array<bool, 256> table{};
  for (std::string_view word : kRefusedWords) table[static_cast<unsigned char>(word[0])] = true;
  return table;
}();

bool has_word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lowered(text[at + k]) != word[k]) return false;
  }
  return true;
}

}  // namespace

bool is_safe_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (char c : text) {
    if (!is_identifier_byte(c)) return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char first = lowered(text[i]);
    if (!kStartsWord[static_cast<unsigned char>(first)]) continue;
    for (std::string_view word : kRefusedWords) {
      if (word[0] == first && has_word_at(text, i, word)) return false;
    }
  }
  return true;
}

std::optional<std::string> safe_identifier(std::string_view text) {
  if (!is_safe_identifier(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace diagnostics
