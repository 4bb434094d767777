// The card of a session's pending approval or question: which transcript item it is, what it
// offers (the approval's actions, the question's choices), the draft answer, and the one response
// in flight per item: sent with a fixed command id under a 30 s deadline, kept until the item
// stops being pending, and offered again unchanged when its outcome is unknown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::uint32_t kInteractionDeadlineMs = 30'000;
inline constexpr std::string_view kInteractionSending =
    "Response sent or sending. Waiting for the agent…";
inline constexpr std::string_view kInteractionUnconfirmed =
    "Response isn’t confirmed. Check the connection and retry the same response.";
inline constexpr std::string_view kInteractionRejected =
    "Can’t send this response. Check the current question or approval and try again.";
inline constexpr std::string_view kInteractionUnsupported =
    "This coding agent did not offer a supported response.";

struct InteractionItem {
  std::string item_id;
  std::string kind;
  std::string status;
  std::optional<std::string> title;
  std::string content;
};

struct InteractionSource {
  std::string scope;
  std::optional<std::string> session_id;
  bool connected = false;
  bool writable = false;
  bool fresh = false;
  bool loaded = false;
  // Session id → the summary's pending interaction id, when it names one.
  std::vector<std::pair<std::string, std::optional<std::string>>> sessions;
  std::vector<InteractionItem> items;
};

// Hex SHA-256 of the compact JSON array [kind, title or null, content].
std::string interaction_content_revision(const InteractionItem& item);

class InteractionWorkflow {
 public:
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;
  const std::optional<std::string>& fatal() const { return fatal_; }

 private:
  using Effects = std::vector<Json>;
  using ItemRef = std::pair<std::string, std::string>;  // session id, item id

  struct Draft {
    std::string content_revision;
    std::vector<std::string> selected;
    std::string custom;
  };

  struct Response {
    Json request;
    std::uint32_t token = 0;
    std::string content_revision;
    bool sending = true;
  };

  struct Prompt {
    Json key;
    ItemRef ref;
    std::string kind;
    std::string title;
    std::optional<std::string> details;
    std::vector<std::pair<std::string, Json>> actions;  // id, the whole action
    std::vector<std::string> options;
    bool multiple = false;
    bool allow_custom = false;
    bool can_edit = false;
    bool can_submit = false;
  };

  support::Result<void> apply(const Json& event, Effects& effects);
  std::optional<Prompt> prompt();
  bool needs_latest() const;
  Json build();
  bool current_key(const Json& event, std::optional<Prompt>& prompt, std::string& error);
  void send(Response& response, Effects& effects);
  void drop(const ItemRef& ref, Effects& effects);
  std::uint32_t next_token();

  InteractionSource source_;
  std::map<ItemRef, Draft> drafts_;
  std::map<ItemRef, std::string> messages_;
  std::map<ItemRef, Response> responses_;
  bool closed_ = false;
  std::uint32_t tokens_ = 0;
  std::uint64_t revision_ = 0;
  Json shown_;
  std::optional<std::string> fatal_;
};

support::Result<std::unique_ptr<Instance>> make_interaction_workflow(const Json& args);

}  // namespace libclient
