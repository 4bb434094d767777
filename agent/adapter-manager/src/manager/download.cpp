/*
 * Sets the conditions for a package download: the address and each redirect checked must pass the
 * catalog's URL rules, and the response must have a fitting status and length.
 */
#include "orbivel_adapter_manager/manager/download.hpp"

#include "orbivel_adapter_manager/catalog/rules.hpp"

namespace orbivel_adapter_manager::manager {

Expected<boost::urls::url> check_redirect(const std::vector<boost::urls::url>& chain,
                                          std::string_view next) {
  auto url = catalog::validate_download_url(next);
  // A chain of up to four URLs may grow by one more; with five, the redirect is refused.
  if (!url || chain.size() > 4) return fail("unsupported package redirect");
  // Once any hop used https, a later one may not fall back to http, not even on loopback.
  for (const auto& earlier : chain) {
    if (earlier.scheme() == "https" && url->scheme() != "https") {
      return fail("unsupported package redirect");
    }
  }
  return url;
}

Expected<DownloadResponse> download_response(DownloadClient& client, std::string_view url,
                                             std::uint64_t expected_size) {
  auto parsed = catalog::validate_download_url(url);
  if (!parsed) return fail("package download failed");
  auto response = client.get(*parsed);
  if (!response) return fail("package download failed");
  // 206 is a success code but carries only part of the content.
  if (response->status < 200 || response->status > 299 || response->status == 206) {
    return fail("package download failed with HTTP " + std::to_string(response->status));
  }
  if (response->content_length != expected_size) {
    return fail("download length does not match catalog");
  }
  return std::move(response).value();
}

}  // namespace orbivel_adapter_manager::manager
