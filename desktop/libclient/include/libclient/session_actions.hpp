// Changes to whole sessions of one computer: rename, move to trash (stopping a running response
// once confirmed), restore and delete, one at a time per session and also for a selection of
// trashed sessions; the session menu, the rename and confirmation dialogs, the trash list and
// its selection, and one notice per session telling how its last change went. A command counts
// as done only when the session summaries show its effect; every request has a 30 s deadline,
// and an unconfirmed change is retried with the same command id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::uint32_t kSessionActionDeadlineMs = 30'000;

struct SessionActionSession {
  std::string session_id;
  std::string workspace_id;
  std::string title;
  std::optional<std::string> active_turn_id;
  bool active = false;
  bool trashed = false;
  bool cached = false;

  friend bool operator==(const SessionActionSession&, const SessionActionSession&) = default;
};

struct SessionActionSource {
  std::string scope;
  bool connected = false;
  bool fresh = false;
  bool writable = false;
  bool trash_supported = false;
  std::vector<SessionActionSession> sessions;
};

struct SessionActionRequest {
  std::string scope;
  std::string session_id;
  std::string command_id;
  std::string action;
  std::optional<std::string> title;
  bool stop_if_running = false;
  std::uint32_t token = 0;

  friend bool operator==(const SessionActionRequest&, const SessionActionRequest&) = default;
};

// The per-session command id of a bulk action: hex SHA-256 of "scope:bulk id:session id".
std::string bulk_command_id(const std::string& scope, const std::string& bulk_id,
                            const std::string& session_id);

class SessionActionsWorkflow {
 public:
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;
  // The sentence that ended the workflow for good, once its token space ran out.
  const std::optional<std::string>& fatal() const { return fatal_; }

 private:
  using Effects = std::vector<Json>;

  struct Operation {
    SessionActionRequest request;
    SessionActionSession facts;
    bool busy = true;
    bool accepted = false;
    bool rejected = false;
  };

  struct Dialog {
    std::string session_id;
    std::string revision;
    std::string kind;
    std::string value;
  };

  support::Result<bool> apply(const Json& event, Effects& effects);
  const SessionActionSession* find(const std::string& session_id) const;
  bool allowed(const SessionActionSession& session, const std::string& action) const;
  bool confirmed(const SessionActionRequest& request) const;
  std::string revision_of(const std::string& context, const SessionActionSession& session) const;
  bool key_current(const Json& key, const std::string& context,
                   const SessionActionSession** session) const;
  std::string selection_fingerprint() const;
  bool may_retry(const Operation& operation) const;
  bool may_dismiss(const Operation& operation) const;
  bool rename_valid(const std::string& value) const;
  bool can_submit() const;
  bool bulk_allowed(const std::string& action) const;
  void start(const SessionActionSession& session, const std::string& action,
             const std::string& command_id, bool stop_if_running, std::optional<std::string> title,
             Effects& effects);
  void send(Operation& operation, Effects& effects);
  void stop_waiting(Operation& operation, Effects& effects);
  void close_trash();
  void apply_source(SessionActionSource source, Effects& effects);
  std::uint32_t next_token();
  Json key_json(const std::string& context, const SessionActionSession& session) const;

  bool closed_ = false;
  SessionActionSource source_;
  std::map<std::string, Operation> operations_;
  std::optional<Dialog> dialog_;
  bool trash_open_ = false;
  std::set<std::string> selection_;
  std::optional<std::string> bulk_confirmation_;
  std::optional<std::string> inspected_;
  std::uint64_t revision_ = 0;
  std::uint32_t tokens_ = 0;
  std::optional<std::string> fatal_;
};

support::Result<std::unique_ptr<Instance>> make_session_actions_workflow(const Json& args);

}  // namespace libclient
