#include "context/permission_set.hpp"

#include <algorithm>
#include <cctype>

namespace orbivel_desktop::context {
namespace {

// Greedy match with one backtrack point: the last "*" seen takes one more character each time
// the rest fails, so patterns of many stars stay linear in practice.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_local(std::string_view origin) {
  return origin == kAppOrigin;
}

CommandRefused refusal(std::string_view command) {
  return CommandRefused{"Command " + std::string(command) + " not allowed by ACL"};
}

// The built-in operations the page's window frame and event subscription use. The rest of the
// shell's built-in modules (files by path, menus, the tray, devtools, dialogs, openers, the
// updater, every other window change) stays closed to the page.
constexpr std::string_view kPageBuiltins[] = {
    "plugin:event|listen",           "plugin:event|unlisten",      "plugin:window|close",
    "plugin:window|minimize",        "plugin:window|scale_factor", "plugin:window|start_dragging",
    "plugin:window|toggle_maximize",
};

}  // namespace

bool GlobPattern::matches(std::string_view text) const {
  return glob_match(pattern_, text);
}

bool CommandGrant::matches(std::string_view window, std::string_view webview,
                           std::string_view origin) const {
  const bool context_matches =
      local ? is_local(origin)
            : remote_origin && !is_local(origin) && remote_origin->matches(origin);
  if (!context_matches) return false;
  const auto any = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const GlobPattern& p) { return p.matches(label); });
  };
  return any(windows, window) || any(webviews, webview);
}

std::vector<const CommandGrant*> PagePermissionSet::resolve(std::string_view key,
                                                            std::string_view window,
                                                            std::string_view webview,
                                                            std::string_view origin) const {
  if (const auto denied = denied_.find(key); denied != denied_.end()) {
    for (const CommandGrant& grant : denied->second) {
      if (grant.matches(window, webview, origin)) return {};
    }
  }
  std::vector<const CommandGrant*> out;
  if (const auto allowed = allowed_.find(key); allowed != allowed_.end()) {
    for (const CommandGrant& grant : allowed->second) {
      if (grant.matches(window, webview, origin)) out.push_back(&grant);
    }
  }
  return out;
}

support::Expected<void, CommandRefused> PagePermissionSet::admit(const CommandCall& call) const {
  if (call.command == kChannelFetchCommand) {
    // A page reads only channels it created itself, and only the embedded page has channels.
    if (is_local(call.origin) && !call.channel_owner.empty() && call.channel_owner == call.window) {
      return {};
    }
    return support::unexpected(refusal(call.command));
  }
  if (call.command.starts_with("plugin:") || app_manifest_present_) {
    if (!resolve(call.command, call.window, call.webview, call.origin).empty()) return {};
    return support::unexpected(refusal(call.command));
  }
  // The application's own commands carry no table entries: the embedded page may call them
  // from any of its windows, nothing else may.
  if (is_local(call.origin)) return {};
  return support::unexpected(refusal(call.command));
}

PagePermissionSet page_permission_set() {
  PagePermissionSet::Table allowed;
  for (std::string_view key : kPageBuiltins) {
    CommandGrant grant;
    grant.windows = {GlobPattern("computer-*"), GlobPattern("main")};
    allowed[std::string(key)].push_back(std::move(grant));
  }
  return PagePermissionSet(std::move(allowed), {}, false);
}

std::string origin_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || url.substr(colon + 1, 2) != "//") return {};
  const std::string_view scheme = url.substr(0, colon);
  const bool scheme_ok =
      std::isalpha(static_cast<unsigned char>(scheme[0])) &&
      std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!scheme_ok) return {};
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information would let "orbivel://app@elsewhere" read as the app's origin.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  std::string out;
  out.reserve(colon + 3 + authority.size());
  for (char c : scheme)
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  out += "://";
  for (char c : authority) {
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace orbivel_desktop::context
