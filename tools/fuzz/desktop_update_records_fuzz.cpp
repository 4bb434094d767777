// The desktop's readers of what the release catalog sends: the latest release, the
// self-updater's document and its download addresses, and minisign keys and signatures (as text
// and as base64), the release a trusted comment names, with the signature check over the input
// itself.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "updates/catalog.hpp"
#include "updates/minisign.hpp"
#include "updates/signed_release.hpp"

namespace {

using namespace orbivel_desktop::updates;

constexpr std::string_view kBase = "https://catalog.test/catalog/v2/apps/desktop/releases";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto release = parse_release(input)) {
    for (bool appimage : {false, true}) {
      auto offer = select_update(*release, Version{0, 4, 10}, kBuildTarget, appimage);
      if (offer && *offer && !valid_installer_name((*offer)->filename)) std::abort();
    }
  }
  if (auto offer = parse_updater_document(input, kBuildTarget)) {
    if (auto name = updater_filename(kBase, offer->url, offer->version, kBuildTarget)) {
      if (!valid_installer_name(*name)) std::abort();
    }
  }
  (void)updater_filename(kBase, input, "1.0.0", kBuildTarget);
  (void)stable_version(input);
  if (auto release = signed_release(input)) {
    if (!valid_installer_name(release->filename)) std::abort();
  }

  auto key = minisign::parse_public_key(input);
  (void)minisign::parse_public_key_base64(input);
  auto signature = minisign::parse_signature(input);
  if (!signature) signature = minisign::parse_signature_base64(input);
  if (signature) {
    if (signature->trusted_comment.find('\n') != std::string::npos) std::abort();
    const minisign::PublicKey trusted = key ? *key : minisign::PublicKey{};
    (void)minisign::verify(trusted, *signature, bytes);
  }
  return 0;
}
