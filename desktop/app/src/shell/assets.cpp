/*
 * Maps a request path to a file under one root directory and returns its bytes with a MIME type. A
 * path that matches no regular file gets the root's index.html instead, so the result is empty
 * only for a refused segment or a file that cannot be opened.
 */
#include <fstream>
#include <iterator>

#include "shell/assets.hpp"

namespace orbivel_desktop::shell {

std::string_view mime_type_for(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},         {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},  {".txt", "text/plain"},
  };
  for (const auto& [extension, type] : types) {
    // The size test keeps the subtraction from wrapping on short names. The match is
    // case-sensitive, so "A.PNG" gets the octet-stream default.
    if (file_name.size() >= extension.size() &&
        file_name.substr(file_name.size() - extension.size()) == extension) {
      return type;
    }
  }
  return "application/octet-stream";
}

DirectoryAssetSource::DirectoryAssetSource(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<Asset> DirectoryAssetSource::find(std::string_view path) const {
  std::filesystem::path relative;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Skipping empty segments drops a leading slash; an absolute right-hand side of root_ /
    // relative would replace the root.
    if (segment.empty()) continue;
    if (segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    relative /= std::string(segment);
  }
  std::filesystem::path file = root_ / relative;
  std::error_code ec;
  if (relative.empty() || !std::filesystem::is_regular_file(file, ec)) file = root_ / "index.html";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>());
  Asset asset;
  // Typed by the file really opened, so the index.html fallback is sent as text/html whatever the
  // path ended in.
  asset.mime_type = std::string(mime_type_for(file.filename().string()));
  asset.bytes = *bytes;
  asset.keep_alive = bytes;
  return asset;
}

}  // namespace orbivel_desktop::shell
