// Telling an image format from the file's leading bytes; a file's name is never consulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "store/images/image.hpp"

namespace orbivel_agent::store::images {

// Enough leading bytes for every signature below.
inline constexpr std::size_t kSignatureBytes = 16;

// The format whose signature `head` starts with, or none. A shorter head matches only the
// signatures it holds completely.
std::optional<Format> sniff(std::span<const std::uint8_t> head);

}  // namespace orbivel_agent::store::images
