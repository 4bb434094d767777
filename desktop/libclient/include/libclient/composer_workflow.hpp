// The composer of one workbench: one stored draft per conversation (and per session not yet
// created), the choices around it and the rules for sending it. Nothing is asked of the agent
// before the draft that holds the request was saved, every request carries an identity fixed in
// advance, and an outcome that is neither a clear acceptance nor a clear refusal stays
// "unconfirmed" until the user retries with the same identity. A draft becomes a new session
// through "session.create", and the sessions list, not the acknowledgement, decides that the
// session exists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::uint32_t kComposerSendDeadlineMs = 30'000;
inline constexpr std::uint32_t kComposerCreationDeadlineMs = 30'000;

// "accepted", "rejected" or "uncertain" for an acknowledgement of "session.create".
std::string_view creation_acknowledgement(std::uint64_t status, const std::string* message);

class ComposerWorkflow {
 public:
  ComposerWorkflow();
  ~ComposerWorkflow();
  ComposerWorkflow(const ComposerWorkflow&) = delete;
  ComposerWorkflow& operator=(const ComposerWorkflow&) = delete;

  // {"revision", "effects"}; an event that cannot be read is refused with a sentence.
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

support::Result<std::unique_ptr<Instance>> make_composer_workflow(const Json& args);
Outcome creation_acknowledgement_function(const Json& arg);

}  // namespace libclient
