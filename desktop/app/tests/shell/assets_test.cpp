/*
 * Builds a small directory on disk and checks, path by path, that the asset source returns a
 * file's bytes and MIME type, falls back to the index for a path that names no file, and finds
 * nothing for a path with a "." or ".." segment.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/assets.hpp"

namespace shell = orbivel_desktop::shell;

TEST(DirectoryAssetSource, ServesFilesFallsBackToTheIndexAndRefusesDotSegments) {
  // The process id keeps the directories of test runs going on at the same time apart.
  auto root =
      std::filesystem::temp_directory_path() / ("orbivel-assets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "assets");
  std::ofstream(root / "index.html") << "<p>index</p>";
  std::ofstream(root / "assets" / "app.wasm") << "wasm";
  std::ofstream(root.parent_path() / "secret.txt") << "secret";
  shell::DirectoryAssetSource source(root);

  struct Case {
    std::string path;
    // No value means that the lookup must fail; mime is then not compared.
    std::optional<std::string> body;
    std::string mime;
  };
  const Case cases[] = {
      {"/index.html", "<p>index</p>", "text/html"},
      {"/", "<p>index</p>", "text/html"},
      {"/assets/app.wasm", "wasm", "application/wasm"},
      {"/connect", "<p>index</p>", "text/html"},
      {"/../secret.txt", std::nullopt, ""},
      {"/assets/./app.wasm", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto asset = source.find(c.path);
    ASSERT_EQ(asset.has_value(), c.body.has_value()) << c.path;
    if (!asset) continue;
    EXPECT_EQ(asset->bytes, *c.body) << c.path;
    EXPECT_EQ(asset->mime_type, c.mime) << c.path;
  }
  std::filesystem::remove_all(root);
}
