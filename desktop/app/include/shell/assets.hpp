// Where the page's files come from. The shell serves every "orbivel://app/<path>" request from
// one AssetSource; the application context supplies the real table, tests serve a folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbivel_desktop::shell {

struct Asset {
  std::string mime_type;
  // Extra response headers (the content security policy, say), sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body. It must stay valid while `keep_alive` is held; for a static table `keep_alive`
  // may be empty.
  std::string_view bytes;
  std::shared_ptr<const void> keep_alive;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` is the request's path, always starting with "/" ("/index.html", "/connect", ...).
  // Nothing means the shell answers 404. Called on the main thread.
  virtual std::optional<Asset> find(std::string_view path) const = 0;
};

// Serves the files of one folder; a path without a file there falls back to "/index.html", as a
// single-page front end expects. Paths with "." or ".." segments are refused.
class DirectoryAssetSource final : public AssetSource {
 public:
  explicit DirectoryAssetSource(std::filesystem::path root);
  std::optional<Asset> find(std::string_view path) const override;

 private:
  std::filesystem::path root_;
};

// The MIME type the shell gives a file name's extension ("application/octet-stream" if unknown).
std::string_view mime_type_for(std::string_view file_name);

}  // namespace orbivel_desktop::shell
