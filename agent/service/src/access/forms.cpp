#include "access/forms.hpp"

#include <cstdint>

#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"
#include "support/encoding/uuid.hpp"

namespace orbivel_agent::access {
namespace {

constexpr std::size_t kHashLength = 64;
constexpr std::size_t kMaxNameBytes = 100;

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The embeddings, overrides and isolates reorder the text after them on screen, so a name
// holding one can pass for another device's. The plain direction marks (U+200E, U+200F,
// U+061C) only settle the direction of neighbouring neutral characters, which right-to-left
// names legitimately need, and are kept.
bool is_direction_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

bool valid_id(std::string_view text) {
  return support::encoding::is_canonical_uuid(text);
}

bool valid_hash(std::string_view text) {
  return text.size() == kHashLength && support::encoding::is_lower_hex(text);
}

std::optional<std::string> grant_id(std::string_view credential) {
  if (!credential.starts_with(kCredentialV1Prefix) && !credential.starts_with(kCredentialV2Prefix))
    return std::nullopt;
  const std::string_view rest = credential.substr(kCredentialV1Prefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, dot);
  if (!valid_id(id) || !valid_hash(rest.substr(dot + 1))) return std::nullopt;
  return std::string(id);
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  bool visible = false;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto scalar = support::encoding::next_scalar(name, i);
    if (!scalar || is_control(*scalar) || is_direction_control(*scalar)) return false;
    if (!support::encoding::is_unicode_white_space(*scalar)) visible = true;
  }
  return visible;
}

}  // namespace orbivel_agent::access
