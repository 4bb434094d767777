// Subscriptions: to the list of sessions, or to one session's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_protocol_contracts/rpc/resume.hpp"
#include "agent_protocol_contracts/rpc/session_list.hpp"

namespace agent_protocol_contracts::rpc {

struct SessionsListSubscription {
  std::vector<std::string> workspace_ids;
  bool include_trashed = false;
  bool operator==(const SessionsListSubscription&) const = default;
};

struct SessionSubscription {
  std::string session_id;
  std::optional<std::uint64_t> cursor;  // seq of the newest event held; absent when none
  bool operator==(const SessionSubscription&) const = default;
};

namespace subscribe {
// Oneof `target`: sessions_list = 2, session = 3.
using Target = std::variant<SessionsListSubscription, SessionSubscription>;
}  // namespace subscribe

struct Subscribe {
  std::string subscription_id;
  std::optional<subscribe::Target> target;
  bool operator==(const Subscribe&) const = default;
};

namespace subscribed {
// Oneof `content`: sessions = 2, session = 3.
using Content = std::variant<SessionList, SessionResume>;
}  // namespace subscribed

struct Subscribed {
  std::string subscription_id;
  std::optional<subscribed::Content> content;
  std::optional<std::string> role;  // field 5; set for session subscriptions only
  bool operator==(const Subscribed&) const = default;
};

struct Unsubscribe {
  std::string subscription_id;
  bool operator==(const Unsubscribe&) const = default;
};

struct Unsubscribed {
  std::string subscription_id;
  bool operator==(const Unsubscribed&) const = default;
};

}  // namespace agent_protocol_contracts::rpc
