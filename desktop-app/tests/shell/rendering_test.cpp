// Whether the machine has a GPU to composite with, on real folders.
#include "shell/rendering.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace shell = orbivel_desktop::shell;

TEST(Rendering, ARenderNodeIsAGpuAndCardsOrNothingAreNot) {
  const auto dri = std::filesystem::temp_directory_path() / ("dri-" + std::to_string(getpid()));
  std::filesystem::create_directories(dri / "by-path");
  // A display controller alone (card0) draws nothing; a missing folder is a machine without DRM.
  std::ofstream(dri / "card0").put('\n');
  EXPECT_FALSE(shell::has_render_node(dri));
  EXPECT_FALSE(shell::has_render_node(dri / "absent"));
  std::ofstream(dri / "renderD128").put('\n');
  EXPECT_TRUE(shell::has_render_node(dri));
  std::filesystem::remove_all(dri);
}
