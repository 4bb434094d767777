/*
 * Compares and shortens slash-separated paths purely as text, without asking the file system. The
 * other public functions build on the pieces from path_components(), so ".." stays an ordinary
 * piece and links are not followed.
 */
#include "host/paths.hpp"

#include <algorithm>

namespace orbivel_desktop::host {
namespace {

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace

// "//a/./b/" yields "a" and "b". The views point into the argument, whose storage must outlive
// them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return is_absolute(a) == is_absolute(b) && path_components(a) == path_components(b);
}

bool path_within(std::string_view path, std::string_view directory) {
  if (is_absolute(path) != is_absolute(directory)) return false;
  auto inner = path_components(path);
  auto outer = path_components(directory);
  // Whole pieces are compared, so "/opt/app2" is not within "/opt/app", while a path is within
  // itself.
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// "/a" gives "/", "a" gives an empty string, and "/" has no parent.
std::optional<std::string> parent_path(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  parts.pop_back();
  std::string out = is_absolute(path) ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace orbivel_desktop::host
