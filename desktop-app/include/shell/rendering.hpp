// How the window's pages are drawn. WebKit composites a page's layers with OpenGL; on a machine
// with no GPU device, Mesa answers with its software rasteriser, which spends more processor
// time compositing each frame than the page spends drawing it, and takes it from the page's own
// thread. Such a machine draws faster without compositing; one with a GPU keeps it.
#pragma once

#include <filesystem>

namespace orbivel_desktop::shell {

// Whether `dri` (the kernel's DRM device folder) holds a render node, the device a GPU's OpenGL
// driver draws through.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace orbivel_desktop::shell
