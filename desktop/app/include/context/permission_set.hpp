// Which commands a page may call, from which windows. The shell asks `admit` for every command
// call a page makes, before it runs anything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.hpp"

namespace orbivel_desktop::context {

// The origin of the page served from the embedded assets.
inline constexpr std::string_view kAppOrigin = "orbivel://app";

// The shell's internal command through which a page takes the data of one of its channels.
inline constexpr std::string_view kChannelFetchCommand = "plugin:channel|fetch";

// A label pattern where "*" matches any run of characters (also none) and every other
// character only itself; the whole label must match.
class GlobPattern {
 public:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
};

struct CommandGrant {
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  // Local grants match only the embedded page; a remote grant the origins its pattern accepts.
  bool local = true;
  std::optional<GlobPattern> remote_origin;

  bool matches(std::string_view window, std::string_view webview, std::string_view origin) const;
};

// One command call as the shell sees it.
struct CommandCall {
  std::string_view command;  // "plugin:<module>|<command>" for built-ins, else "desktop_…"
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling web view
  std::string_view origin;   // origin of the calling page, as `origin_of` gives it
  // For the channel fetch only: the label of the window that created the channel asked for,
  // empty when the shell has no such channel.
  std::string_view channel_owner;
};

struct CommandRefused {
  std::string message;  // "Command <name> not allowed by ACL"
};

class PagePermissionSet {
 public:
  using Table = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

  PagePermissionSet() = default;
  PagePermissionSet(Table allowed, Table denied, bool app_manifest_present)
      : allowed_(std::move(allowed)),
        denied_(std::move(denied)),
        app_manifest_present_(app_manifest_present) {}

  // The grants of `key` that match the call; empty when a denial matches or no grant does.
  std::vector<const CommandGrant*> resolve(std::string_view key, std::string_view window,
                                           std::string_view webview, std::string_view origin) const;

  support::Expected<void, CommandRefused> admit(const CommandCall& call) const;

  const Table& allowed() const { return allowed_; }

 private:
  Table allowed_;
  Table denied_;
  bool app_manifest_present_ = false;
};

// The set compiled into the program: the built-in operations the page uses, for the windows
// "main" and "computer-*", from the embedded page only.
PagePermissionSet page_permission_set();

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when the text is not one.
std::string origin_of(std::string_view url);

}  // namespace orbivel_desktop::context
