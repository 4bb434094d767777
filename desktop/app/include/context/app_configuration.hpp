// What the shell knows about this application before any window exists. Every value is a
// literal (or a build setting) compiled into the program; nothing is read from disk at run time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/asset_table.hpp"
#include "context/permission_set.hpp"

namespace orbivel_desktop::context {

// The one window entry; every window is created from a copy of it. Sizes are logical pixels.
// Options the entry leaves off or absent are not carried: the shell's defaults apply.
struct WindowSettings {
  std::string label = "main";
  bool create = false;  // the shell opens no window by itself: its set-up hook creates "main"
  std::string url = "index.html";
  std::string title = "Orbivel";
  double width = 1280;
  double height = 850;
  double min_width = 800;
  double min_height = 600;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  // The web inspector: only builds made for tests turn it on.
  bool devtools = false;
};

struct SecuritySettings {
  // As one text: directives separated by "; ", each its name and blank-separated sources.
  std::string content_security_policy;
  bool freeze_prototype = false;
  bool policy_modification_allowed = true;  // the server adds hash and nonce sources
  bool asset_protocol_enabled = false;      // the page reads no local file by path
};

struct DevelopmentUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

struct BuildSettings {
  DevelopmentUrl development_url;  // never loaded by the shipped program
  std::string front_end_dist;      // the directory the asset table was packed from
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_executables;
};

// The updater module's settings, as the JSON object it is handed (keys in sorted order).
struct UpdaterSettings {
  bool dangerous_insecure_transport_protocol = false;
  std::string pubkey;  // base64 of a minisign public-key file
  bool require_signed_version = true;

  std::string to_json() const;
};

struct AppSwitches {
  bool macos_private_api = false;
  bool global_page_interface = false;
  bool gtk_application_id_from_identifier = false;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; ends with ".desktop" in the shipped build
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  AppSwitches switches;
  BuildSettings build;
  PackagingSettings packaging;
  // Shell module name -> its settings as JSON text; only "updater" has an entry.
  std::map<std::string, std::string, std::less<>> module_settings;
  UpdaterSettings updater;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string version_text;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The whole compiled-in context; built once, before the shell, and constant afterwards.
struct ApplicationContext {
  AppConfiguration config;
  AssetTable assets;
  WindowIcon window_icon;
  PackageIdentity package;
  PagePermissionSet permissions;
};

// Builds the context around the given asset table; it has no other input. A malformed literal
// (the development URL, the version) ends the program, as the caller's thread expects.
ApplicationContext build_context(AssetTable assets);

// "1.2.3" without pre-release or build parts; nothing when the text is not of that form.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace orbivel_desktop::context
