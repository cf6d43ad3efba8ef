// How the web processes paint the page's layers: through GL on the machine's GPU, or with Skia's
// own CPU raster where GL would only be a software rasterizer.
#pragma once

#include <filesystem>

namespace shell {

// Whether the folder of DRM devices (normally /dev/dri) holds a render node, the device through
// which a web process reaches a GL driver on the hardware.
bool has_render_node(std::filesystem::path const& dri);

// Whether the app asks its web processes for Skia's CPU raster (WEBKIT_SKIA_ENABLE_CPU_RENDERING):
// not when the user set that variable either way (`environment`, null when unset), nor when there
// is a render node.
bool wants_cpu_painting(char const* environment, std::filesystem::path const& dri);

}
