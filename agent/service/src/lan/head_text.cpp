/*
 * Splits text at Unicode white space and trims its ends, returning views into the caller's text,
 * which must outlive them. Trimming spans from the first word's start to the last word's end.
 */
#include "head_text.hpp"

#include "support/encoding/utf8.hpp"

namespace orbivel_agent::lan {

std::string_view trim_whitespace(std::string_view text) {
  auto words = split_whitespace(text);
  if (words.empty()) return text.substr(0, 0);
  const char* first = words.front().data();
  const char* last = words.back().data() + words.back().size();
  return std::string_view(first, static_cast<std::size_t>(last - first));
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    // next_scalar advances i, so the start is kept to end a word before its white space, however
    // many bytes that takes.
    std::size_t at = i;
    const auto c = support::encoding::next_scalar(text, i);  // a bad byte is passed over
    const bool space = c && support::encoding::is_unicode_white_space(*c);
    if (space && in_word) {
      words.push_back(text.substr(word_start, at - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace orbivel_agent::lan
