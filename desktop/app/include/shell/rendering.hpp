// How the window's pages are drawn. WebKit composites a page's layers with OpenGL; on a machine
// with no GPU device, Mesa answers with its software rasteriser, which spends more processor
// time compositing each frame than the page spends drawing it, and takes it from the page's own
// thread. Such a machine draws faster without compositing; one with a GPU keeps it.
#pragma once

#include <filesystem>

namespace orbivel_desktop::shell {

// Whether `dev` (the device folder) holds a device a GPU's OpenGL driver draws through: a DRM
// render node, or the control device of NVIDIA's own driver, which needs no DRM node.
bool has_gpu_device(const std::filesystem::path& dev = "/dev");

}  // namespace orbivel_desktop::shell
