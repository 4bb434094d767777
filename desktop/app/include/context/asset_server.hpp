// Answers the web view's requests for the page's origin from the embedded asset table: the
// fallbacks that send every unknown path to the page document, the content types, and the
// content security policy on HTML responses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/app_configuration.hpp"
#include "context/asset_table.hpp"
#include "support/expected.hpp"

namespace orbivel_desktop::context {

struct AssetResponse {
  std::string key;  // the served asset, such as "/index.html"
  std::vector<std::uint8_t> body;
  std::string content_type;
  // Every header to send, "Content-Type" included; "Content-Security-Policy" only for HTML.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct AssetNotFound {
  std::string message;  // names the asset
};

// The request's URL path (no query or fragment) to the response. Fails only when even the page
// document cannot be read.
support::Expected<AssetResponse, AssetNotFound> serve_asset(const ApplicationContext& context,
                                                            std::string_view path);

// The asset name a path asks for, after dropping one trailing "/" and percent-decoding (bytes
// that are not UTF-8 become U+FFFD): "index.html" for the root, else the path without its "/".
std::string asset_name(std::string_view path);

// The standard type of a served key, by its extension.
std::string_view content_type_of(std::string_view key);

// Placeholders an HTML file may hold where each response puts a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ORBIVEL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ORBIVEL_STYLE_NONCE__";

struct PagePolicy {
  std::string document;  // the HTML with its placeholders replaced
  std::string header;    // the value of "Content-Security-Policy"
};

// The configured policy extended for one HTML document: a fresh 128-bit nonce per placeholder
// and the given hash sources. Without any nonce or script hash "'unsafe-inline'" leaves
// "script-src", so that inline script never runs under a policy that names none.
PagePolicy page_policy(std::string_view configured, std::string_view document,
                       std::span<const HashSource> hashes);

}  // namespace orbivel_desktop::context
