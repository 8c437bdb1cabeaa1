/*
 * Checks which kind of rasterizer classify_gl_device() makes of the two texts EGL gives, the
 * device's extension list and the driver's name. The rows hold that either text alone can tell
 * software, that names count only when they match whole, and that unknown is the result when both
 * texts are empty.
 */
#include "core/gl_device.h"

#include <gtest/gtest.h>

namespace {

using namespace ws::core;

TEST(GlDevice, TheCpuIsToldFromWhatEglSaysOfTheDeviceAndDriver) {
    struct Case {
        const char* system;
        std::string_view device_extensions, driver_name;
        GlRasterizer expected;
    };
    // The extensions form one space-separated list, so the software name has to be found at the
    // front as well as at the end, and the trailing space in the vendor row must not matter. That
    // row also shows that extensions without a driver name are enough for hardware.
    const Case cases[] = {
        {"llvmpipe under Xvfb", "EGL_MESA_device_software EGL_EXT_device_drm_render_node",
         "swrast", GlRasterizer::software},
        {"a software device, listed last", "EGL_EXT_device_drm_render_node EGL_MESA_device_software",
         "", GlRasterizer::software},
        {"an older Mesa without device queries", "", "swrast", GlRasterizer::software},
        {"llvmpipe on a display device without a GPU", "EGL_EXT_device_drm", "kms_swrast",
         GlRasterizer::software},
        {"an Intel GPU", "EGL_EXT_device_drm EGL_EXT_device_drm_render_node", "iris",
         GlRasterizer::hardware},
        {"a virtual machine's host GPU", "EGL_EXT_device_drm EGL_EXT_device_drm_render_node",
         "virtio_gpu", GlRasterizer::hardware},
        {"a vendor's EGL, which names no driver",
         "EGL_NV_device_cuda EGL_EXT_device_drm EGL_EXT_device_drm_render_node ", "",
         GlRasterizer::hardware},
        {"a name that only begins like the software one", "EGL_MESA_device_software_x", "radeonsi",
         GlRasterizer::hardware},
        {"a driver name that only contains the software one", "", "swrast_x",
         GlRasterizer::hardware},
        {"nothing said", "", "", GlRasterizer::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_gl_device(c.device_extensions, c.driver_name), c.expected) << c.system;
}

} // namespace
