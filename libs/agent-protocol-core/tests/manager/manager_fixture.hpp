// Scripted agent envelopes for the session manager's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent_protocol_core/multi/manager/session_manager.hpp"

namespace agent_protocol_core::multi::manager {
namespace manager_event {
// Failures name the alternative's texts rather than dumping bytes (the variant printer
// prints the alternative's type itself).
template <typename E>
requires std::is_constructible_v<ManagerEvent, E>
void PrintTo(const E& e, std::ostream* os) {
  // Each requires check is settled at compile time, so an alternative prints just those of these
  // fields it has. One with none of them, such as Ignored, adds nothing after its type name.
  if constexpr (requires { e.session_id; }) *os << " session=" << e.session_id;
  if constexpr (requires { e.message; }) *os << " message=\"" << e.message << "\"";
  if constexpr (requires { e.cursor; }) *os << " cursor=" << e.cursor;
  if constexpr (requires { e.revision; }) *os << " revision=" << e.revision;
  // Event keeps its sequence one level down, in the nested rpc::Event, so the type is compared
  // instead of probing for a field.
  if constexpr (std::is_same_v<E, Event>) *os << " seq=" << e.event.seq;
}
}  // namespace manager_event
}  // namespace agent_protocol_core::multi::manager

namespace agent_protocol_core::multi::manager::testing {

namespace json = support::json;

// The minor version is fixed at 1. The major can be overridden so that a test can send an envelope
// the manager has to turn away.
inline rpc::Envelope from_agent(rpc::envelope::Body body, std::uint32_t major = 3) {
  return rpc::Envelope{major, 1, std::move(body)};
}

// Equal arguments build equal events, so tests compare a delivered event with a freshly built one.
// For example, event(11) has the id "s1:11".
inline rpc::Event event(std::uint64_t seq, std::string session = "s1") {
  rpc::Event e;
  e.seq = seq;
  e.event_id = session + ":" + std::to_string(seq);
  e.kind = "app.event";
  e.payload = "{}";
  // The session may be moved from only here, because event_id was built from it above.
  e.session_id = std::move(session);
  return e;
}

// The two numbers are the first and last sequence the item covers. An empty id is accepted here,
// and one test uses that to build an item the manager refuses.
inline history::HistoryItem item(std::string id, std::uint64_t first, std::uint64_t last) {
  json::Object object{{"id", id}, {"kind", "message"}, {"status", "completed"}};
  return history::HistoryItem{first, last, json::Value(std::move(object)), false};
}

inline history::HistoryPage page(std::string session, std::uint64_t snapshot,
                                 std::vector<history::HistoryItem> items,
                                 std::optional<std::uint64_t> before_seq) {
  // The session is copied because the cursor below needs it again.
  history::HistoryPage p{session, snapshot, std::move(items), {}, std::nullopt};
  // Without before_seq the page has no cursor, which tells the manager that nothing older can be
  // requested.
  if (before_seq) p.before = history::HistoryCursor{session, snapshot, *before_seq};
  return p;
}

inline rpc::Subscribed resumed(std::string subscription_id, rpc::session_resume::Body body,
                               std::optional<std::string> role = std::nullopt) {
  return rpc::Subscribed{std::move(subscription_id), rpc::SessionResume{std::move(body)},
                         std::move(role)};
}

inline rpc::Subscribed history_resume(std::string subscription_id, std::string page_json,
                                      std::optional<std::string> role = std::nullopt) {
  return resumed(std::move(subscription_id), rpc::HistorySnapshot{std::move(page_json)},
                 std::move(role));
}

inline rpc::Subscribed delta_resume(std::string subscription_id, std::uint64_t cursor,
                                    std::vector<rpc::Event> events) {
  return resumed(std::move(subscription_id), rpc::Delta{cursor, std::move(events)});
}

// A null pointer and an empty map both give an empty list, so tests that must tell "no such
// session" from "no events" check the pointer itself.
inline std::vector<std::uint64_t> seqs(const SessionManager::Events* events) {
  std::vector<std::uint64_t> out;
  if (events) {
    for (const auto& entry : *events) out.push_back(entry.first);
  }
  return out;
}

// The reference points into the envelope, so it must be used or copied before a temporary envelope
// ends. std::get throws when the body is not a Subscribe.
inline const std::string& subscription_of(const rpc::Envelope& envelope) {
  return std::get<rpc::Subscribe>(*envelope.body).subscription_id;
}

// A manager subscribed to session "s1" whose view stands at `cursor` (installed from an empty
// history page of that snapshot).
class ManagerTest : public ::testing::Test {
 protected:
  explicit ManagerTest(ManagerSettings settings = {}) : manager_("device-1", "token-1", settings) {}

  void subscribe_at(std::uint64_t cursor, std::string session = "s1") {
    auto sent = manager_.subscribe_session(session, std::nullopt);
    // The reply has to carry the id from the request just sent, because the manager matches
    // resumes by subscription id.
    auto result = manager_.on_envelope(from_agent(history_resume(
        subscription_of(sent), history::write_history_page(page(session, cursor, {}, cursor)))));
    // A failed ASSERT leaves just this helper, and the calling test goes on.
    ASSERT_EQ(result, ManagerEvent(manager_event::History{session}));
  }

  ManagerEvent deliver(rpc::envelope::Body body) { return manager_.on_envelope(from_agent(body)); }

  SessionManager manager_;
};

}  // namespace agent_protocol_core::multi::manager::testing
