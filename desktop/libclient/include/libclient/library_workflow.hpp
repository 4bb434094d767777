// The sidebar's workflow for one workbench: one library model, the computer's workspace catalog
// kept fresh (a first load, a poll every 30 s while shown and connected, a refresh on every
// "workspaces.changed", a retry 5 s after a failure), workspace operations confirmed against a
// new catalog, the folder browser's listings, and the navigation state handed out as patches by
// revision. An event goes in, effects come out; the page's host runs them and reports back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libclient/boundary.hpp"
#include "libclient/library_model.hpp"

namespace libclient {

inline constexpr std::uint32_t kCatalogDeadlineMs = 15'000;
inline constexpr std::uint32_t kDirectoryDeadlineMs = 15'000;
inline constexpr std::uint32_t kCatalogPollMs = 30'000;
inline constexpr std::uint32_t kCatalogRetryMs = 5'000;
inline constexpr std::string_view kCatalogLoadFailed =
    "Can’t load workspaces. Check the computer connection and try again.";

// True for a protocol frame of major version 3 that carries the agent notification
// "workspaces.changed".
bool workspace_catalog_invalidated(std::span<const std::uint8_t> frame);

class LibraryWorkflow {
 public:
  // {"revision", "browser_revision", "operation"?, "effects"}.
  Outcome dispatch(const Json& event);
  Json snapshot() const;
  bool is_effect_current(const Json& effect) const;
  bool is_current(const LibraryOperation& operation) const { return model_.is_current(operation); }
  bool operation_succeeded(const LibraryOperation& operation) const;
  // Nothing (null) when `since` is the current revision.
  Json navigation_patch(std::optional<std::uint64_t> since);
  Json snapshot_since(std::optional<std::uint64_t> since) const;
  Json browser_snapshot_since(std::optional<std::uint64_t> since) const;

  const LibraryModel& model() const { return model_; }
  // The sentence that ended the workflow for good, once its token space ran out.
  std::optional<std::string> fatal() const;

 private:
  using Effects = std::vector<Json>;

  struct Fetch {
    std::uint32_t token = 0;
    std::optional<LibraryOperation> operation;
    bool initial = false;
  };

  struct Finished {
    LibraryOperation operation;
    bool succeeded = false;
  };

  struct Remembered {
    std::uint64_t revision = 0;
    std::uint64_t structure = 0;
    LibraryLists lists;
  };

  Outcome apply(const Json& event, Effects& effects, std::optional<LibraryOperation>& started);
  bool connected() const { return model_.source().connected; }
  std::uint32_t next_token();
  void apply_source(LibrarySource source);
  void set_loading(bool loading);
  void refresh(std::optional<LibraryOperation> operation, Effects& effects);
  void cancel_fetch(Effects& effects);
  void cancel_poll(Effects& effects);
  void arm_poll(std::uint32_t delay_ms, Effects& effects);
  void catalog_result(std::uint32_t token, std::optional<std::vector<LibraryWorkspace>> workspaces,
                      Effects& effects);
  void list_folder(const std::string& path, Effects& effects);
  void cancel_directory(Effects& effects);
  void finish_recorded(const LibraryOperation& operation, bool failed);
  void stop_everything(Effects& effects);

  LibraryModel model_;
  bool closed_ = false;
  bool foreground_ = true;
  std::optional<std::uint32_t> poll_;
  std::optional<Fetch> fetch_;
  bool refresh_wanted_ = false;
  bool catalog_loaded_ = false;
  std::vector<LibraryWorkspace> catalog_;
  bool loading_ = false;
  std::optional<LibraryOperation> directory_;
  std::optional<Finished> last_finished_;
  std::uint32_t tokens_ = 0;
  std::optional<std::string> fatal_;
  std::optional<Remembered> remembered_;
};

support::Result<std::unique_ptr<Instance>> make_library_workflow(const Json& args);
Outcome workspace_catalog_invalidated_function(const Json& arg);

}  // namespace libclient
