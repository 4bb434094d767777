// A workspace: a folder of the agent's computer in which sessions run.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orbivel_agent::coordinator {

struct Workspace {
  // "ws-" and 16 lowercase hexadecimal digits derived from `path`, so a folder keeps its id in
  // every run.
  std::string id;
  // The canonical absolute path, ill-formed UTF-8 replaced by U+FFFD.
  std::string path;
  std::string name;  // the last path component; "/" for the root
  bool hidden = false;

  bool operator==(const Workspace&) const = default;
};

// What clients are told of a workspace: the same four values.
using WorkspaceDescriptor = Workspace;

// The id of the workspace at `path`: SipHash-1-3 with zero keys over the path and one 0xFF.
std::string workspace_id(std::string_view path);

// {"hidden","workspace_id","path","name"}, and a list of them as an array.
std::string write_workspace_descriptor(const WorkspaceDescriptor& descriptor);
std::string write_workspace_list(std::span<const WorkspaceDescriptor> descriptors);

}  // namespace orbivel_agent::coordinator
