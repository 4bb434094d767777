/*
 * Turns a request path into a response from the asset table: the path becomes a name, the name a
 * short list of keys, and the first key found supplies the body. HTML takes a further step, in
 * which its nonce placeholders are replaced and the configured policy is parsed, extended with
 * those nonces and the known hashes, and written back as a header. That body and header belong
 * together and must come from the same call. Other assets are passed on unchanged.
 */
#include "context/asset_server.hpp"

#include <algorithm>
#include <array>

#include "support/crypto/random.hpp"
#include "support/encoding/base64.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_desktop::context {
namespace {

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  // Decoding is a single pass: %2541 becomes %41 and not A, because decoded output is not looked
  // at again.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      if (const auto byte = support::encoding::hex_decode(text.substr(i + 1, 2))) {
        out.push_back(static_cast<char>((*byte)[0]));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at semicolons, then at whitespace; the first token of a part is the name and the rest are
// sources in their order. Empty parts are dropped, so a doubled or trailing semicolon has no
// effect, and write_policy gives "a  b;; c" back as "a b; c".
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const std::size_t end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    Directive directive;
    while (!part.empty()) {
      const std::size_t start = part.find_first_not_of(" \t\n\r\f");
      if (start == std::string_view::npos) break;
      part.remove_prefix(start);
      const std::size_t stop = part.find_first_of(" \t\n\r\f");
      std::string token(part.substr(0, stop));
      part = stop == std::string_view::npos ? std::string_view() : part.substr(stop);
      if (directive.name.empty()) {
        directive.name = std::move(token);
      } else {
        directive.sources.push_back(std::move(token));
      }
    }
    if (!directive.name.empty()) out.push_back(std::move(directive));
  }
  return out;
}

std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

// 128 bits from the system's generator. Without one the placeholder is emptied and no nonce is
// named, so the element it marked does not run: failing closed.
std::string fresh_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (!support::crypto::fill_random(bytes)) return {};
  return support::encoding::base64_encode(support::encoding::ByteView(bytes));
}

// Every occurrence gets its own nonce. The search resumes after the inserted text, so a nonce is
// not itself scanned for the placeholder, and a failed nonce still makes progress since the text
// shrinks. The placeholder must not be empty.
std::vector<std::string> replace_placeholders(std::string& document, std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (std::size_t at = document.find(placeholder); at != std::string::npos;
       at = document.find(placeholder, at)) {
    std::string nonce = fresh_nonce();
    document.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    if (!nonce.empty()) nonces.push_back(std::move(nonce));
  }
  return nonces;
}

// Adds sources only to directives already in the policy; if the named one is absent, none is
// created and the nonces go unnamed in the header.
void extend(std::vector<Directive>& directives, std::string_view name,
            const std::vector<std::string>& nonces, std::span<const HashSource> hashes,
            HashKind kind) {
  for (Directive& directive : directives) {
    if (directive.name != name) continue;
    std::vector<std::string> added;
    for (const std::string& nonce : nonces) added.push_back("'nonce-" + nonce + "'");
    for (const HashSource& hash : hashes) {
      if (hash.kind == kind) added.emplace_back(hash.text);
    }
    auto& sources = directive.sources;
    if (added.empty()) {
      // 'unsafe-inline' is ignored only where a nonce or hash is named; with none it would let
      // injected inline script run.
      if (kind == HashKind::script) std::erase(sources, std::string("'unsafe-inline'"));
      continue;
    }
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
      sources.emplace_back("'self'");
    }
    sources.insert(sources.end(), added.begin(), added.end());
  }
}

}  // namespace

// One trailing slash goes before decoding and one leading slash after it: / gives index.html and
// /docs/ gives docs. serve_asset puts the leading slash back when it builds its keys.
std::string asset_name(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = support::encoding::lossy_utf8(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string_view content_type_of(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".wasm", "application/wasm"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},         {".ico", "image/x-icon"},
      {".txt", "text/plain"},    {".woff2", "font/woff2"},
  };
  // Matching is case-sensitive, and no listed extension is a suffix of another, so the order of
  // the table doesn't matter.
  for (const auto& [extension, type] : kTypes) {
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

PagePolicy page_policy(std::string_view configured, std::string_view document,
                       std::span<const HashSource> hashes) {
  PagePolicy out;
  out.document = support::encoding::lossy_utf8(document);
  std::vector<Directive> directives = parse_policy(configured);
  // Both replacements have to come before the header is written, as it must name the nonces now in
  // the document. One script nonce turns script-src 'self' into script-src 'self' 'nonce-...'.
  const std::vector<std::string> script_nonces =
      replace_placeholders(out.document, kScriptNoncePlaceholder);
  const std::vector<std::string> style_nonces =
      replace_placeholders(out.document, kStyleNoncePlaceholder);
  extend(directives, "script-src", script_nonces, hashes, HashKind::script);
  extend(directives, "style-src", style_nonces, hashes, HashKind::style);
  out.header = write_policy(directives);
  return out;
}

support::Expected<AssetResponse, AssetNotFound> serve_asset(const ApplicationContext& context,
                                                            std::string_view path) {
  const std::string name = asset_name(path);
  // For /about the keys tried are /about, /about.html, /about/index.html and /index.html. The last
  // one hands unknown paths to the main page, so not-found is returned only when the table lacks
  // /index.html.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    "/index.html"};
  for (const std::string& key : candidates) {
    std::optional<std::vector<std::uint8_t>> bytes = context.assets.get(key);
    if (!bytes) continue;
    AssetResponse response;
    response.key = key;
    // Taken from the key that matched, not from the request: /about answered by /about.html is
    // text/html.
    response.content_type = content_type_of(key);
    response.headers.emplace_back("Content-Type", response.content_type);
    if (key.ends_with(".html")) {
      const std::string_view document(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      const SecuritySettings& security = context.config.security;
      PagePolicy policy = page_policy(security.content_security_policy, document,
                                      context.assets.script_hashes(key));
      // With modification not allowed the header is the configured text verbatim, while the
      // document keeps the replacements already made.
      if (!security.policy_modification_allowed) policy.header = security.content_security_policy;
      response.body.assign(policy.document.begin(), policy.document.end());
      response.headers.emplace_back("Content-Security-Policy", std::move(policy.header));
    } else {
      response.body = std::move(*bytes);
    }
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    return response;
  }
  return support::unexpected(AssetNotFound{"Asset not found: " + name});
}

}  // namespace orbivel_desktop::context
