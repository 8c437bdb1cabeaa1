#include "core/gl_device.h"

#include <algorithm>
#include <array>

namespace ws::core {

namespace {

// Mesa's drivers that draw on the CPU: swrast holds llvmpipe and softpipe, kms_swrast the same
// rasterizers writing into dumb buffers of a display device without a GPU.
constexpr std::array<std::string_view, 2> software_drivers{"swrast", "kms_swrast"};

} // namespace

bool has_egl_extension(std::string_view list, std::string_view name) {
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = std::min(list.find(' ', at), list.size());
        if (list.substr(at, end - at) == name)
            return true;
        at = end + 1;
    }
    return false;
}

GlRasterizer classify_gl_device(std::string_view device_extensions, std::string_view driver_name) {
    if (has_egl_extension(device_extensions, "EGL_MESA_device_software"))
        return GlRasterizer::software;
    for (std::string_view software : software_drivers) {
        if (driver_name == software)
            return GlRasterizer::software;
    }
    if (device_extensions.empty() && driver_name.empty())
        return GlRasterizer::unknown;
    return GlRasterizer::hardware;
}

} // namespace ws::core
