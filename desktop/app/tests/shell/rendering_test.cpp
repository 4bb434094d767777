// Whether the machine has a GPU to composite with, on real folders standing for /dev.
#include "shell/rendering.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace shell = orbivel_desktop::shell;

TEST(Rendering, ARenderNodeOrNvidiasControlDeviceIsAGpuAndDisplayCardsAloneAreNot) {
  const auto dev = std::filesystem::temp_directory_path() / ("dev-" + std::to_string(getpid()));
  std::filesystem::create_directories(dev / "dri" / "by-path");
  // No DRM folder at all, then a display controller alone (card0): neither draws.
  EXPECT_FALSE(shell::has_gpu_device(dev / "absent"));
  std::ofstream(dev / "dri" / "card0").put('\n');
  EXPECT_FALSE(shell::has_gpu_device(dev));
  std::ofstream(dev / "dri" / "renderD128").put('\n');
  EXPECT_TRUE(shell::has_gpu_device(dev));
  std::filesystem::remove(dev / "dri" / "renderD128");
  std::ofstream(dev / "nvidiactl").put('\n');
  EXPECT_TRUE(shell::has_gpu_device(dev));
  std::filesystem::remove_all(dev);
}
