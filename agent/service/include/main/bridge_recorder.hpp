// The agent's diagnostics recorder as the adapter bridge client sees it.
//
// The bridge client reports in the recorder's own lower-case texts and knows nothing of the
// recorder itself; this adapter turns those reports into recorder calls. Adapter standard-error
// lines go to the endpoint announcement reader, the end of that stream removes the adapter's
// debug target, and bridge requests become the recorder's events and timed operations. Texts
// that name no known state, kind or failure code are dropped, as the recorder drops anything it
// cannot keep.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/recorder.hpp"
#include "harness/diagnostics.hpp"
#include "support/mutex.hpp"

namespace orbivel_agent {

class BridgeRecorder final : public harness::BridgeDiagnostics {
 public:
  explicit BridgeRecorder(diagnostics::Recorder recorder) : recorder_(std::move(recorder)) {}

  std::optional<std::string> safe_identifier(std::string_view text) override;
  void adapter_stderr_line(std::string_view line, std::uint32_t pid) override;
  void adapter_exited(std::uint32_t pid) override;
  void event(std::string_view kind, std::string_view request_id, std::string_view state,
             std::optional<std::string_view> failure) override;
  std::uint64_t operation_started(std::string_view provider_session_id,
                                  std::optional<std::string_view> turn_id,
                                  std::string_view request_id, std::string_view state,
                                  std::string_view kind) override;
  void operation_state(std::uint64_t operation, std::string_view state) override;
  void operation_delivered(std::uint64_t operation, std::string_view kind,
                           std::string_view state) override;
  void operation_failed(std::uint64_t operation, std::string_view failure) override;

  // Operations started and not yet delivered or failed.
  std::size_t open_operations() const;

 private:
  std::optional<diagnostics::OperationHandle> find(std::uint64_t operation) const;
  std::optional<diagnostics::OperationHandle> take(std::uint64_t operation);

  diagnostics::Recorder recorder_;
  // A leaf lock: held only to read or change the table, never while calling the recorder.
  mutable support::Mutex mutex_;
  std::uint64_t next_operation_ SUPPORT_GUARDED_BY(mutex_) = 1;
  std::map<std::uint64_t, diagnostics::OperationHandle> operations_ SUPPORT_GUARDED_BY(mutex_);
};

}  // namespace orbivel_agent
