/*
 * Assembles the application context the desktop shell starts from: literals and build settings go
 * into the configuration, and the page's permissions, asset table and window icon are attached.
 * The development URL and the package version are parsed from text on the way, and a failure there
 * aborts the process instead of returning an error. The updater settings must be filled in before
 * they are serialised, since the module settings hold a JSON copy of them.
 */
#include "context/app_configuration.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "support/json/write.hpp"

// Build settings, set by desktop-app/src/context/CMakeLists.txt.
#ifndef ORBIVEL_DESKTOP_IDENTIFIER
#error "ORBIVEL_DESKTOP_IDENTIFIER is a build setting"
#endif
#ifndef ORBIVEL_FEEDBACK_ORIGIN
#error "ORBIVEL_FEEDBACK_ORIGIN is a build setting"
#endif
#ifndef ORBIVEL_UPDATER_PUBKEY
#error "ORBIVEL_UPDATER_PUBKEY is a build setting"
#endif
#ifndef ORBIVEL_FRONTEND_DIST_DIR
#error "ORBIVEL_FRONTEND_DIST_DIR is a build setting"
#endif

namespace orbivel_desktop::context {
namespace {

// The literals below are the program's own; a malformed one is a build fault that the context
// thread reports by ending abnormally.
[[noreturn]] void malformed_literal(const char* what) {
  std::fprintf(stderr, "malformed literal in the application context: %s\n", what);
  std::abort();
}

// Only connections the page itself makes are named: the shell's command interface and the
// feedback service that receives issue reports.
std::string content_security_policy() {
  // connect-src has to stay the last directive and keep its trailing space, because the feedback
  // origin is appended to the end of the text and so becomes one more source of that directive.
  return std::string(
             "default-src 'self'; "
             "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
             "style-src 'self' 'unsafe-inline'; "
             "font-src 'self'; "
             "img-src 'self' data: blob:; "
             "connect-src 'self' ipc: http://ipc.localhost ") +
         ORBIVEL_FEEDBACK_ORIGIN;
}

std::optional<DevelopmentUrl> parse_development_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  const std::size_t colon = url.find(':');
  if (slash == std::string_view::npos || colon == std::string_view::npos || colon > slash) {
    return std::nullopt;
  }
  DevelopmentUrl out{"http", std::string(url.substr(0, colon)), 0, std::string(url.substr(slash))};
  const auto [end, error] = std::from_chars(url.data() + colon + 1, url.data() + slash, out.port);
  // The end check rejects a port such as 14x0, where from_chars stops early without an error. An
  // empty port, or one too large for the field, does set the error.
  if (error != std::errc() || end != url.data() + slash || out.host.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string UpdaterSettings::to_json() const {
  std::string out;
  support::json::TextWriter writer(out);
  writer.begin_object();
  writer.key("dangerousInsecureTransportProtocol");
  writer.boolean(dangerous_insecure_transport_protocol);
  writer.key("pubkey");
  writer.string(pubkey);
  writer.key("requireSignedVersion");
  writer.boolean(require_signed_version);
  writer.end_object();
  return out;
}

// Takes exactly three dot-separated numbers: 0.4.10 gives 0, 4 and 10, while 1.2 fails at the
// missing dot and 1.2.3-beta fails because text is left over.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // No leading zeros, as semantic versions require.
    if (at != end && *at == '0' && at + 1 != end && *(at + 1) >= '0' && *(at + 1) <= '9') {
      return std::nullopt;
    }
    const auto [next, error] = std::from_chars(at, end, *parts[i]);
    if (error != std::errc()) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return version;
}

ApplicationContext build_context(AssetTable assets) {
  ApplicationContext context;
  AppConfiguration& config = context.config;
  config.product_name = "Orbivel";
  config.version = "0.4.10";
  config.identifier = ORBIVEL_DESKTOP_IDENTIFIER;

  WindowSettings window;
#ifdef ORBIVEL_DESKTOP_DEVTOOLS
  window.devtools = true;
#endif
  config.windows.push_back(std::move(window));

  config.security.content_security_policy = content_security_policy();

  std::optional<DevelopmentUrl> development_url = parse_development_url("http://127.0.0.1:1420/");
  if (!development_url) malformed_literal("development URL");
  config.build.development_url = std::move(*development_url);
  config.build.front_end_dist = ORBIVEL_FRONTEND_DIST_DIR;

  config.packaging.icons = {"icons/icon.png", "icons/icon.ico", "icons/icon.icns"};
  config.packaging.external_executables = {"binaries/orbivel"};

  config.updater.pubkey = ORBIVEL_UPDATER_PUBKEY;
  config.module_settings.emplace("updater", config.updater.to_json());

  PackageIdentity& package = context.package;
  package.name = "Orbivel";
  package.version_text = "0.4.10";
  // Parsed from the package's own text, so the numbers and the text can't disagree; config.version
  // is a separate literal that has to be changed along with it.
  std::optional<SemanticVersion> version = parse_semantic_version(package.version_text);
  if (!version) malformed_literal("package version");
  package.version = *version;
  package.description = "Orbivel desktop client";
  package.package_name = "orbivel-desktop";

  context.permissions = page_permission_set();
  context.assets = assets;
  context.window_icon = embedded_window_icon();
  return context;
}

}  // namespace orbivel_desktop::context
