// The desktop's self-update as the page drives it: when to check the release catalog, what to
// show, which action is allowed (download, manual installer, install) and what to say. The shell's
// commands do the work; the installation is reached only through readiness, a confirmation that
// expires after 30 seconds, and the install command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libclient/boundary.hpp"
#include "libclient/update_probe.hpp"

namespace libclient::updates {

// The check's result, or nothing when it breaks the release's bounds.
std::optional<UpdateRelease> read_release(const Json& value);

class UpdateWorkflow {
 public:
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;

 private:
  struct Operation {
    std::uint64_t token = 0;
    std::string action;
    Json request;
  };
  struct Timer {
    bool armed = false;
    std::uint64_t token = 0;
  };

  std::uint64_t next_token();
  bool can_check() const;
  void enter(std::string phase);
  void begin(std::string action, support::json::Array& effects);
  void end_operation(support::json::Array& effects);
  void schedule_check(support::json::Array& effects);
  void close_confirmation(support::json::Array& effects);
  bool matches(const Json& event) const;
  bool revision_matches(const Json& event) const;

  bool started_ = false;
  bool foreground_ = false;
  std::uint64_t now_ms_ = 0;
  std::string current_version_;
  std::optional<UpdateRelease> release_;
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> total_;
  std::string phase_ = "idle";
  std::string message_ = "Check for the latest Orbivel release.";
  std::optional<std::string> error_;
  std::optional<Operation> operation_;
  Timer poll_;
  Timer confirmation_;
  std::uint64_t confirmation_deadline_ = 0;
  std::optional<std::uint64_t> last_check_ms_;
  std::optional<std::string> dismissed_;
  std::uint64_t token_ = 0;
  std::uint64_t revision_ = 0;
  bool closed_ = false;
  std::optional<std::string> fatal_;
};

}  // namespace libclient::updates

namespace libclient {
support::Result<std::unique_ptr<Instance>> make_update_workflow(const Json& args);
}  // namespace libclient
