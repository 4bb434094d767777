// The registered workspaces. Every change goes to the store first and to the table only once
// the store has it, so the two agree after every operation that succeeded.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "coordinator/agent_coordinator.hpp"
#include "harness/siphash.hpp"
#include "store/workspaces.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/write.hpp"

namespace orbivel_agent::coordinator {

namespace {

namespace json = support::json;

// Both public writers go through this function, so a single descriptor and a list entry have the
// same fields in the same order.
void write_descriptor(const WorkspaceDescriptor& d, json::TextWriter& w) {
  w.begin_object();
  w.key("hidden");
  w.boolean(d.hidden);
  w.key("workspace_id");
  w.string(d.id);
  w.key("path");
  w.string(d.path);
  w.key("name");
  w.string(d.name);
  w.end_object();
}

// Gives the last path component: "/home/u/app" becomes "app". For "/" nothing follows the slash,
// so the whole path is used and the name is not empty.
std::string name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(last.empty() ? path : last);
}

}  // namespace

// The id depends on the path alone, so the same path gets the same id after a restart. It is "ws-"
// and 16 zero-padded hex digits. Changing the hasher's arguments, the closing 0xFF byte or the
// format would give known paths new ids that no longer match the saved ones.
std::string workspace_id(std::string_view path) {
  harness::SipHasher hasher(1, 3);
  hasher.write(path);
  hasher.write_u8(0xFF);
  return fmt::format("ws-{:016x}", hasher.finish());
}

std::string write_workspace_descriptor(const WorkspaceDescriptor& descriptor) {
  std::string out;
  json::TextWriter w(out);
  write_descriptor(descriptor, w);
  return out;
}

std::string write_workspace_list(std::span<const WorkspaceDescriptor> descriptors) {
  std::string out;
  json::TextWriter w(out);
  w.begin_array();
  for (const auto& d : descriptors) write_descriptor(d, w);
  w.end_array();
  return out;
}

// Opening a path twice, or through a symbolic link, gives the workspace already registered, since
// the comparison uses the resolved path. An existing entry is returned as it is, so a hidden
// workspace stays hidden.
support::Expected<WorkspaceDescriptor, Error> AgentCoordinator::open_workspace(
    std::string_view path) {
  const std::string requested(path);
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free and not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(requested.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return support::unexpected(system_error(errno));
  struct stat info {};
  if (::stat(resolved.get(), &info) != 0) {
    return support::unexpected(system_error(errno));
  }
  // realpath also resolves ordinary files, so the type needs a check of its own.
  if (!S_ISDIR(info.st_mode)) return support::unexpected(std::string("not a directory"));
  const std::string canonical = support::encoding::lossy_utf8(resolved.get());

  // The file system calls are done by now, so a slow disk does not hold up other users of the
  // table. The lock then covers search, save and insert together; otherwise two calls for one path
  // could both find it missing.
  support::MutexLock lock(workspaces_mutex_);
  for (const auto& [id, workspace] : workspaces_) {
    if (workspace.path == canonical) return workspace;
  }
  Workspace workspace{workspace_id(canonical), canonical, name_of(canonical), false};
  auto saved = store::save_workspace(store_, workspace.id, workspace.path, workspace.name);
  if (!saved) return support::unexpected(display(saved.error()));
  workspaces_.insert_or_assign(workspace.id, workspace);
  return workspace;
}

// Returns copies taken under the lock, so the caller can write them out without holding it.
std::vector<WorkspaceDescriptor> AgentCoordinator::list_workspaces() {
  support::MutexLock lock(workspaces_mutex_);
  std::vector<WorkspaceDescriptor> descriptors;
  descriptors.reserve(workspaces_.size());
  for (const auto& [id, workspace] : workspaces_) descriptors.push_back(workspace);
  return descriptors;
}

support::Expected<void, Error> AgentCoordinator::set_workspace_visibility(
    std::string_view workspace_id, bool hidden, std::string_view device_id,
    std::string_view request_id) {
  support::MutexLock lock(workspaces_mutex_);
  auto it = workspaces_.find(std::string(workspace_id));
  if (it == workspaces_.end()) return support::unexpected(std::string(store::kUnknownWorkspace));
  auto applied =
      store::set_workspace_visibility(store_, workspace_id, hidden, device_id, request_id);
  if (!applied) return support::unexpected(display(applied.error()));
  // When the store reports false, the table stays unchanged and no notification goes out, yet the
  // call succeeds.
  if (*applied) {
    it->second.hidden = hidden;
    // The payload names no workspace, so a receiver has to fetch the list to learn what changed.
    hub_->publish_agent_notification("workspaces.changed", "{}");
  }
  return {};
}

std::optional<Workspace> AgentCoordinator::workspace(std::string_view workspace_id) {
  support::MutexLock lock(workspaces_mutex_);
  auto it = workspaces_.find(std::string(workspace_id));
  if (it == workspaces_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orbivel_agent::coordinator
