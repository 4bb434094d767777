// How the transcript's flat list of recorded items is shown: consecutive agent work grouped
// into "work" rows with stable identities, one item's label, command and output, a saved full
// output as text, the usage figures of a usage item and the notice under a stopped or failed
// turn. All pure: equal inputs give equal results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

struct ActivityEntry {
  std::string id;
  std::string kind;
  std::string status;
};

struct ActivityRow {
  std::string id;
  std::string kind;  // "work" or "item"
  std::vector<std::string> item_ids;
  std::string status;
  std::string label;
  bool failed = false;
  std::optional<std::string> preview_item_id;

  Json to_json() const;
};

std::vector<ActivityRow> activity_rows(const std::vector<ActivityEntry>& entries,
                                       const std::vector<ActivityRow>& previous);

struct ActivityContent {
  std::string label;
  std::optional<std::string> command;
  std::optional<std::string> output;
  bool detail_available = false;

  Json to_json() const;
};

ActivityContent activity_content(std::string_view kind, std::string_view content,
                                 const std::optional<std::string>& title,
                                 const std::optional<std::string>& live_preview);

std::optional<std::string> activity_detail(std::string_view text);

// Nothing when the item carries no cost, context figure or counts.
std::optional<Json> conversation_usage(std::string_view content);

struct TerminalNotice {
  std::string title;
  std::string detail;
  bool failed = false;
};

std::optional<TerminalNotice> terminal_notice(std::string_view kind, std::string_view status,
                                              std::string_view item_json);

// The module's function entries: one JSON argument each.
Outcome activity_rows_function(const Json& arg);
Outcome activity_content_function(const Json& arg);
Outcome activity_detail_function(const Json& arg);
Outcome conversation_usage_function(const Json& arg);
Outcome terminal_notice_function(const Json& arg);

}  // namespace libclient
