/*
 * Checks which commands a page may call, judged by command, window label, webview label and
 * origin. Most tests send a CommandCall through the shared page_permission_set and compare the
 * refusal text, with empty meaning admitted. A set built by hand then shows how grants and denials
 * combine in resolve, and the last two tests cover the parts underneath: glob matching of labels
 * and reduction of a URL to its origin. Near misses appear beside the accepted values throughout,
 * since a loose comparison would pass the accepted ones alone.
 */
#include "context/permission_set.hpp"

#include <gtest/gtest.h>

namespace orbivel_desktop::context {
namespace {

// Stands for a window whose label is a fixed prefix and an identifier; the tests expect the prefix
// "computer-" to be enough.
constexpr std::string_view kComputer = "computer-5b0c1f0e-8f3a-4c55-9a43-0d7e6f1b2a90";
constexpr std::string_view kForeign = "https://elsewhere.example";

// Empty when admitted, else the refusal's text.
std::string outcome(const CommandCall& call) {
  const auto admitted = page_permission_set().admit(call);
  return admitted ? std::string() : admitted.error().message;
}

// The text is the same whether the command, the window or the origin was at fault, so one expected
// string serves every refusal.
std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

TEST(PagePermissionSet, BuiltinsThePageUsesFromItsWindows) {
  const std::string_view used[] = {
      "plugin:window|minimize",       "plugin:window|toggle_maximize", "plugin:window|close",
      "plugin:window|start_dragging", "plugin:window|scale_factor",    "plugin:event|listen",
      "plugin:event|unlisten",
  };
  // Together with the loop this makes the list exact: seven commands are allowed and all seven are
  // used here. Allowing another built-in means adding it to this list.
  EXPECT_EQ(page_permission_set().allowed().size(), std::size(used));
  for (std::string_view command : used) {
    for (std::string_view window :
         {std::string_view("main"), kComputer, std::string_view("computer-")}) {
      EXPECT_EQ(outcome({command, window, window, kAppOrigin}), "") << command << " " << window;
    }
    // Each label breaks one part of the match: extra text after or before "main", the prefix
    // without its dash, other case, nothing, and an unrelated name.
    for (std::string_view window : {"main2", "xmain", "computer", "Main", "", "settings"}) {
      EXPECT_EQ(outcome({command, window, window, kAppOrigin}), refusal(command))
          << command << " " << window;
    }
    EXPECT_EQ(outcome({command, "main", "main", kForeign}), refusal(command)) << command;
    // A call without an origin is refused like one from a foreign page.
    EXPECT_EQ(outcome({command, "main", "main", ""}), refusal(command)) << command;
  }
}

// Everything else of the built-in modules is closed, from every window.
TEST(PagePermissionSet, OtherBuiltinsAreRefused) {
  for (std::string_view command :
       {"plugin:window|set_decorations", "plugin:window|set_size", "plugin:window|set_focus",
        "plugin:window|internal_toggle_maximize", "plugin:webview|internal_toggle_devtools",
        "plugin:image|from_path", "plugin:path|resolve_directory", "plugin:menu|new",
        "plugin:tray|new", "plugin:event|emit", "plugin:app|version", "plugin:dialog|open",
        "plugin:dialog|save", "plugin:opener|open_url", "plugin:opener|open_path",
        "plugin:updater|check", "plugin:updater|download_and_install",
        "plugin:", "plugin:window|"}) {
    for (std::string_view window : {std::string_view("main"), kComputer}) {
      EXPECT_EQ(outcome({command, window, window, kAppOrigin}), refusal(command)) << command;
    }
  }
}

TEST(PagePermissionSet, ApplicationCommandsByOriginAlone) {
  for (std::string_view window :
       {std::string_view("main"), kComputer, std::string_view("anything")}) {
    // A command outside the plugin modules is not tied to a window; even the label "anything" is
    // admitted when the origin is the application's.
    EXPECT_EQ(outcome({"desktop_window_state", window, window, kAppOrigin}), "");
  }
  for (std::string_view origin :
       {kForeign, std::string_view("orbivel://app.elsewhere"),
        std::string_view("http://127.0.0.1:1420"), std::string_view("")}) {
    EXPECT_EQ(outcome({"desktop_window_state", "main", "main", origin}),
              "Command desktop_window_state not allowed by ACL")
        << origin;
  }
}

TEST(PagePermissionSet, ChannelsOnlyForTheirOwnWindow) {
  const std::string_view fetch = kChannelFetchCommand;
  // The fifth value is the window the channel belongs to, and it must equal the calling window. An
  // empty one is refused as well.
  EXPECT_EQ(outcome({fetch, "main", "main", kAppOrigin, "main"}), "");
  EXPECT_EQ(outcome({fetch, kComputer, kComputer, kAppOrigin, kComputer}), "");
  EXPECT_EQ(outcome({fetch, "main", "main", kAppOrigin, kComputer}), refusal(fetch));
  EXPECT_EQ(outcome({fetch, kComputer, kComputer, kAppOrigin, "main"}), refusal(fetch));
  EXPECT_EQ(outcome({fetch, "main", "main", kAppOrigin, ""}), refusal(fetch));
  EXPECT_EQ(outcome({fetch, "main", "main", kForeign, "main"}), refusal(fetch));
}

TEST(PagePermissionSet, ResolveAndDenials) {
  // The three rules differ in what they match: this grant goes by webview label, the remote one by
  // a foreign origin with local calls turned off, and the denial by window label.
  CommandGrant grant;
  grant.webviews = {GlobPattern("view-*")};
  CommandGrant remote;
  remote.local = false;
  remote.windows = {GlobPattern("*")};
  remote.remote_origin = GlobPattern("https://*.example");
  CommandGrant denial;
  denial.windows = {GlobPattern("blocked")};
  const PagePermissionSet set({{"plugin:a|b", {grant, remote}}}, {{"plugin:a|b", {denial}}}, false);
  // One result and not two: the remote grant's "*" covers window "w", but it does not apply to the
  // application's own origin.
  EXPECT_EQ(set.resolve("plugin:a|b", "w", "view-1", kAppOrigin).size(), 1u);
  EXPECT_EQ(set.resolve("plugin:a|b", "w", "other", kAppOrigin).size(), 0u);
  EXPECT_EQ(set.resolve("plugin:a|b", "w", "x", "https://one.example").size(), 1u);
  // The origin pattern has to match to the end, so a longer host that merely contains ".example"
  // is outside it.
  EXPECT_EQ(set.resolve("plugin:a|b", "w", "x", "https://one.example.org").size(), 0u);
  // The webview matches the grant, yet the denial for this window leaves nothing.
  EXPECT_EQ(set.resolve("plugin:a|b", "blocked", "view-1", kAppOrigin).size(), 0u);
  EXPECT_EQ(set.resolve("plugin:c|d", "w", "view-1", kAppOrigin).size(), 0u);
}

TEST(GlobPattern, WholeLabelMatches) {
  // A star may stand for nothing, and the text must be used up to its end. For "a*b" against
  // "abbb" the star has to take "bb"; settling for the first b would leave text over and fail.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "", false},
      {"computer-*", "computer-", true},
      {"computer-*", "computer-x", true},
      {"computer-*", "computer", false},
      {"computer-*", "xcomputer-1", false},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcx", false},
      {"a*b", "ab", true},
      {"a*b", "abbb", true},
      {"**a", "a", true},
  };
  for (const auto& [pattern, label, expected] : cases) {
    EXPECT_EQ(GlobPattern(std::string(pattern)).matches(label), expected)
        << pattern << " " << label;
  }
}

TEST(OriginOf, SchemeAndAuthorityOnly) {
  // Scheme and host come out in lower case and the port is kept. A URL with user information, an
  // empty host or a scheme starting with a digit gives an empty origin, which the permission tests
  // above refuse.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"orbivel://app/index.html", "orbivel://app"},
      {"orbivel://app", "orbivel://app"},
      {"ORBIVEL://App/connect?x#y", "orbivel://app"},
      {"orbivel://app.elsewhere/", "orbivel://app.elsewhere"},
      {"orbivel://app@elsewhere/", ""},
      {"http://127.0.0.1:8080/x?y", "http://127.0.0.1:8080"},
      {"about:blank", ""},
      {"orbivel:///index.html", ""},
      {"1x://app/", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

}  // namespace
}  // namespace orbivel_desktop::context
