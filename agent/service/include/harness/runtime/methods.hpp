// The session commands and queries a runtime answers, as the agent's router hands them over.
#pragma once

namespace orbivel_agent::harness::runtime {

enum class RuntimeCommand {
  turn_start,       // "turn.start"
  turn_cancel,      // "turn.cancel"
  approval_answer,  // "approval.answer"
  question_answer,  // "question.answer"
  permissions_set,  // "session.permissions.set"
};
enum class RuntimeQuery {
  info,         // "harness.info"
  models,       // "harness.models"
  permissions,  // "session.permissions.get"
};

}  // namespace orbivel_agent::harness::runtime
