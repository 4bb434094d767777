// The Connections page's state: this computer, the account's computers and the saved computers
// merged into one list of rows, kept fresh while the page is shown, and one connection attempt at
// a time with a deadline. An event goes in, a list of effects comes out; the page's host runs
// the effects (listings, connections, timers) and reports back with the tokens handed out here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

struct ComputerRow {
  std::string id;
  std::string name;
  std::optional<std::string> profile_id;
  bool is_local = false;
  std::optional<bool> online;

  friend bool operator==(const ComputerRow&, const ComputerRow&) = default;
};

struct SavedEntry {
  std::string id;
  std::string name;
};

struct AccountEntry {
  std::string computer_id;
  std::string name;
  std::optional<std::string> profile_id;
  std::optional<bool> online;
};

// What a snapshot shows besides its revision.
struct ConnectionsView {
  bool loading = false;
  std::vector<ComputerRow> rows;
  std::optional<std::string> discovery_error;
  std::optional<std::string> active_profile;
  std::optional<std::string> previous_profile;
  std::optional<std::string> connecting_profile;
  bool reconnecting = false;
  std::optional<std::string> connection_error;

  friend bool operator==(const ConnectionsView&, const ConnectionsView&) = default;
};

Json connections_snapshot(const ConnectionsView& view, std::uint64_t revision);

inline constexpr std::string_view kLocalProfile = "local";
inline constexpr std::uint32_t kLocalDeadlineMs = 95'000;
inline constexpr std::uint32_t kRemoteDeadlineMs = 30'000;
inline constexpr std::uint32_t kDiscoveryDeadlineMs = 5'000;
inline constexpr std::uint32_t kPollIntervalMs = 5'000;

// The rows of both lists, and the sentence for the sources that failed (empty when none did).
std::vector<ComputerRow> merge_rows(bool include_local, const std::vector<SavedEntry>& saved,
                                    const std::vector<AccountEntry>& account);
std::optional<std::string> discovery_sentence(bool saved_failed, bool account_failed);

class ConnectionsWorkflow {
 public:
  explicit ConnectionsWorkflow(bool include_local);

  // {"revision", "effects"}; an event that cannot be read is refused with a sentence.
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;
  bool is_connect_current(std::uint64_t attempt) const;
  bool is_discovery_current(std::uint64_t token) const;
  std::uint64_t revision() const { return revision_; }

 private:
  struct Attempt {
    std::uint64_t number = 0;
    std::string profile_id;
    bool opened = false;
    bool ready_seen = false;
  };

  using Effects = std::vector<Json>;

  bool active() const { return visible_ && foreground_; }
  bool connecting() const {
    return attempt_ && view_.connecting_profile && attempt_->number == attempt_counter_;
  }
  void recompute();
  void start_discovery(bool user, Effects& effects);
  void end_discovery(Effects& effects);
  void activity_changed(bool was_active, Effects& effects);
  void connect(const std::string& profile_id, Effects& effects);
  void handle_status(const std::string& status, const std::optional<std::string>& message,
                     Effects& effects);
  void fail(const std::string& message, Effects& effects);
  Outcome apply(const Json& event, Effects& effects);

  bool include_local_;
  bool closed_ = false;
  bool visible_ = false;
  bool foreground_ = true;

  std::vector<SavedEntry> saved_;
  std::vector<AccountEntry> account_;
  bool saved_failed_ = false;
  bool account_failed_ = false;

  bool discovery_in_flight_ = false;
  bool saved_received_ = false;
  std::uint64_t discovery_token_ = 0;
  std::uint64_t poll_token_ = 0;

  std::optional<Attempt> attempt_;
  std::uint64_t attempt_counter_ = 0;

  ConnectionsView view_;
  std::uint64_t revision_ = 0;
};

// The same list and connection state without timers or effects, operated call by call: the
// caller lists, connects and reports the outcomes itself.
class ConnectionsModel {
 public:
  struct Result {
    std::vector<SavedEntry> saved;
    std::vector<AccountEntry> account;
    bool saved_error = false;
    bool account_error = false;
  };

  explicit ConnectionsModel(bool include_local);

  std::uint64_t begin_refresh();
  void finish_refresh(std::uint64_t token, Result result);
  std::optional<std::uint64_t> begin_connect(const std::string& profile_id);
  void finish_connect(std::uint64_t attempt, const std::optional<std::string>& error);
  void cancel_connect();
  void transport_changed(const std::string& profile_id, bool reconnecting, bool lost);
  bool is_connect_pending(std::uint64_t attempt) const;
  Json snapshot() const { return connections_snapshot(view_, revision_); }
  std::uint64_t revision() const { return revision_; }

 private:
  template <typename Change>
  void change(Change&& step) {
    const ConnectionsView before = view_;
    step();
    if (!(view_ == before)) revision_ += 1;
  }

  bool include_local_;
  std::vector<SavedEntry> saved_;
  std::vector<AccountEntry> account_;
  std::optional<std::uint64_t> refreshing_;
  std::uint64_t refresh_counter_ = 0;
  std::optional<std::uint64_t> attempt_;
  std::uint64_t attempt_counter_ = 0;
  ConnectionsView view_;
  std::uint64_t revision_ = 0;
};

support::Result<std::unique_ptr<Instance>> make_connections_model(const Json& args);

support::Result<std::unique_ptr<Instance>> make_connections_workflow(const Json& args);

}  // namespace libclient
