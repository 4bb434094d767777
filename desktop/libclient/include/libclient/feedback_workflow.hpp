// The "Report an issue" form: its limits, consent, the redacted diagnostics, the one submission
// and its retries with the same identity, and what the service's replies mean. The controller
// holds the files' bytes and runs the effects (collection, file choice, the POST, timers); the
// workflow only sees their names and sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libclient/boundary.hpp"

namespace libclient {

inline constexpr std::size_t kFeedbackMaxFiles = 5;
inline constexpr std::uint64_t kFeedbackMaxFileBytes = 10'485'760;
inline constexpr std::uint64_t kFeedbackMaxTotalBytes = 26'214'400;
inline constexpr std::size_t kFeedbackReportLimit = 131'073;
inline constexpr std::size_t kFeedbackDiagnosticsLimit = 131'072;
inline constexpr std::size_t kFeedbackReplyLimit = 1'024;

// Replaces every secret-looking part of `text` with "[redacted]": credentials, provider keys,
// web tokens, name = value secrets, web addresses, home-directory paths, e-mail addresses, and
// this system's own token forms.
std::string redact_text(std::string_view text);

// The diagnostics object rebuilt from the controller's JSON text: only the known members, each
// text redacted and cut. Nothing when the text is too large or not of that shape.
std::optional<Json> rebuild_diagnostics(std::string_view text);

// Two-space indented JSON, as the form shows the diagnostics for review.
std::string indented_json(const Json& value);

struct FeedbackFile {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t bytes = 0;
};

class FeedbackWorkflow {
 public:
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;

 private:
  struct Prepared {
    std::string submission_id;
    std::string report_json;
  };

  std::uint64_t next_token();
  bool editable() const;
  bool locked() const { return sending_ || prepared_ || receipt_; }
  bool can_close() const { return !picking_ && !sending_; }
  bool can_attach() const;
  bool can_send() const;
  std::optional<std::string> email_error() const;
  std::size_t file_count() const;
  std::uint64_t file_bytes() const;
  std::vector<std::string> stored_ids() const;
  void reset();

  void open(const Json& event, support::json::Array& effects);
  void edit(const Json& event);
  void consent(const Json& event);
  void attach(const Json& event, support::json::Array& effects);
  void remove(const Json& event, support::json::Array& effects);
  void send(const Json& event, support::json::Array& effects);
  void collected(const Json& event, support::json::Array& effects);
  void picked(const Json& event, support::json::Array& effects);
  void reply(const Json& event, support::json::Array& effects);
  void timer(const Json& event, support::json::Array& effects);
  void close(support::json::Array& effects);

  bool open_ = false;
  bool configured_ = false;
  std::string kind_ = "bug_report";
  std::string summary_;
  std::string description_;
  std::string email_;
  bool include_diagnostics_ = true;
  bool include_conversation_ = false;
  std::optional<Json> diagnostics_;
  std::optional<FeedbackFile> conversation_;
  std::vector<FeedbackFile> files_;
  bool collecting_ = false;
  bool picking_ = false;
  bool sending_ = false;
  std::uint64_t collect_token_ = 0;
  std::uint64_t pick_token_ = 0;
  std::uint64_t send_token_ = 0;
  std::optional<Prepared> prepared_;
  bool final_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> receipt_;
  std::uint64_t token_ = 0;
  std::uint64_t revision_ = 0;
  std::optional<std::string> fatal_;
};

support::Result<std::unique_ptr<Instance>> make_feedback_workflow(const Json& args);

}  // namespace libclient
