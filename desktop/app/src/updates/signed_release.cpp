/*
 * Reads the release a signature was made for out of its trusted comment, a list of tab-separated
 * name:value fields. The loop collects the version and file fields through take, which refuses
 * repeats, and both must then pass validation. For example, "file:a<tab>version:1.2.3" yields one
 * version and one filename to check.
 */
#include "updates/signed_release.hpp"

#include <optional>

namespace orbivel_desktop::updates {
namespace {

using support::unexpected;

// A field named twice would let a signer's tools and this reader disagree on its value.
bool take(std::optional<std::string_view>& slot, std::string_view value) {
  // An empty value still fills the slot, so "version:" followed by "version:1.2.3" is refused.
  if (slot) return false;
  slot = value;
  return true;
}

}  // namespace

support::Result<SignedRelease> signed_release(std::string_view trusted_comment) {
  std::optional<std::string_view> version;
  std::optional<std::string_view> file;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = trusted_comment.find('\t', start);
    // For the last field tab is npos, and substr clamps the huge count to the end of the text.
    const std::string_view field = trusted_comment.substr(start, tab - start);
    const std::size_t colon = field.find(':');
    // Fields without a colon or with other names are skipped, not refused.
    if (colon != std::string_view::npos) {
      const std::string_view name = field.substr(0, colon);
      // The split is at the first colon, so a value may contain more of them.
      const std::string_view value = field.substr(colon + 1);
      if ((name == "version" && !take(version, value)) || (name == "file" && !take(file, value))) {
        return support::fail("updates.invalid_signature", "The signature names its release twice.");
      }
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (!version || !file)
    return support::fail("updates.invalid_signature", "The signature names no release.");
  auto parsed = stable_version(*version);
  if (!parsed) return unexpected(std::move(parsed).error());
  if (!valid_installer_name(*file))
    return support::fail("updates.invalid_installer", "Invalid update filename.");
  return SignedRelease{*parsed, std::string(*file)};
}

}  // namespace orbivel_desktop::updates
