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
    return attempt_ && connecting_profile_ && attempt_->number == attempt_counter_;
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
  Json body() const;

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

  // The snapshot's own fields.
  bool loading_ = false;
  std::vector<ComputerRow> rows_;
  std::optional<std::string> discovery_error_;
  std::optional<std::string> active_profile_;
  std::optional<std::string> previous_profile_;
  std::optional<std::string> connecting_profile_;
  bool reconnecting_ = false;
  std::optional<std::string> connection_error_;
  std::uint64_t revision_ = 0;
};

support::Expected<std::unique_ptr<Instance>, std::string> make_connections_workflow(
    const Json& args);

}  // namespace libclient
