// What the display's GL device is, as the display's EGL describes it. The backend asks EGL; the
// reading of its answer is here, where it can be checked against the answers of known systems.
#pragma once

#include <string_view>

namespace ws::core {

enum class GlRasterizer {
    unknown,  // EGL said nothing either way (no EGL, or an implementation without the queries)
    hardware, // a GPU draws, or at least nothing says that the CPU does
    software, // the CPU draws: Mesa's llvmpipe or softpipe behind its swrast driver
};

// Whether an EGL extension list (names separated by spaces) holds `name`, whole.
bool has_egl_extension(std::string_view list, std::string_view name);

// `device_extensions` is the EGL_EXTENSIONS string of the display's EGL device (empty where
// the device cannot be queried); `driver_name` is the name Mesa gives the display's driver
// (empty on other implementations). Mesa marks a device that renders on the CPU with its own
// extension; an older Mesa without device queries still names its software driver.
GlRasterizer classify_gl_device(std::string_view device_extensions, std::string_view driver_name);

} // namespace ws::core
