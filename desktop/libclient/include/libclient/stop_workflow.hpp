// Stopping the running turn of a session: one stop state per session of the computer, the
// "turn.cancel" command sent with a fixed command id under a 30 s deadline, an unconfirmed stop
// offered again with the same id while the same turn runs, and a stop counted as done only once
// the session's summary no longer names that turn.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::uint32_t kStopDeadlineMs = 30'000;
inline constexpr std::string_view kStopRejected =
    "Can’t stop this response. Check the session and try again.";

struct StopSession {
  std::string session_id;
  std::optional<std::string> active_turn_id;
};

struct StopSource {
  std::string scope;
  bool connected = false;
  bool writable = false;
  bool fresh = false;
  std::vector<StopSession> sessions;
};

struct StopRequest {
  std::uint32_t token = 0;
  std::string scope;
  std::string session_id;
  std::string turn_id;
  std::string command_id;

  friend bool operator==(const StopRequest&, const StopRequest&) = default;
};

class StopWorkflow {
 public:
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;
  const std::optional<std::string>& fatal() const { return fatal_; }

 private:
  using Effects = std::vector<Json>;

  struct Stop {
    StopRequest request;
    bool sending = true;
  };

  support::Result<void> apply(const Json& event, Effects& effects);
  const StopSession* find(const std::string& session_id) const;
  bool base(const StopSession& session) const;
  Json states() const;
  void send(Stop& stop, Effects& effects);
  std::uint32_t next_token();

  StopSource source_;
  std::map<std::string, Stop> stops_;
  std::map<std::string, std::string> messages_;
  bool closed_ = false;
  std::uint32_t tokens_ = 0;
  std::uint64_t revision_ = 0;
  Json shown_;
  std::optional<std::string> fatal_;
};

support::Result<std::unique_ptr<Instance>> make_stop_workflow(const Json& args);

}  // namespace libclient
