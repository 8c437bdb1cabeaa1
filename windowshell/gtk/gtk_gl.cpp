#include "gtk/gtk_gl.h"
#include "core/log.h"
#include "gtk/gdk_platforms.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <string>

namespace ws::gtk {

namespace {

// Mesa's driver name query (EGL_MESA_query_driver); eglext.h declares it only under a macro.
using GetDisplayDriverName = const char* (*)(EGLDisplay);

bool has_extension(EGLDisplay egl, std::string_view name) {
    const char* list = eglQueryString(egl, EGL_EXTENSIONS);
    return list && core::has_egl_extension(list, name);
}

// The EGL display of GDK's native display, as the engine makes it: the same platform and
// native display, no attributes.
EGLDisplay egl_display_of(GdkDisplay* display) {
    if (!has_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base"))
        return EGL_NO_DISPLAY;
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_platform_display)
        return EGL_NO_DISPLAY;
    if (GDK_IS_X11_DISPLAY(display))
        return get_platform_display(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display),
                                    nullptr);
    if (GDK_IS_WAYLAND_DISPLAY(display))
        return get_platform_display(EGL_PLATFORM_WAYLAND_KHR,
                                    gdk_wayland_display_get_wl_display(display), nullptr);
    return EGL_NO_DISPLAY;
}

std::string device_extensions(EGLDisplay egl) {
    if (!has_extension(EGL_NO_DISPLAY, "EGL_EXT_device_query"))
        return {};
    auto query_display = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(
        eglGetProcAddress("eglQueryDisplayAttribEXT"));
    auto query_device = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
        eglGetProcAddress("eglQueryDeviceStringEXT"));
    EGLAttrib device = 0;
    if (!query_display || !query_device || !query_display(egl, EGL_DEVICE_EXT, &device) ||
        !device)
        return {};
    const char* list = query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
    return list ? list : "";
}

std::string driver_name(EGLDisplay egl) {
    if (!has_extension(egl, "EGL_MESA_query_driver"))
        return {};
    auto get_name = reinterpret_cast<GetDisplayDriverName>(
        eglGetProcAddress("eglGetDisplayDriverName"));
    const char* name = get_name ? get_name(egl) : nullptr;
    return name ? name : "";
}

} // namespace

core::GlRasterizer display_rasterizer(GdkDisplay* display) {
    if (!display)
        return core::GlRasterizer::unknown;
    EGLDisplay egl = egl_display_of(display);
    EGLint major = 0;
    EGLint minor = 0;
    if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, &major, &minor))
        return core::GlRasterizer::unknown;
    return core::classify_gl_device(device_extensions(egl), driver_name(egl));
}

bool views_paint_in_software() {
    // Where the GL is a rasterizer on the CPU, the engine's compositing is GL emulated on the CPU:
    // it keeps tens of megabytes of surfaces and caches in the web process and paints nothing a
    // plain software paint would not. On a GPU the engine keeps its default.
    const core::GlRasterizer gl = display_rasterizer(gdk_display_get_default());
    core::log(core::LogLevel::debug, "gl-rasterizer",
              gl == core::GlRasterizer::software   ? "the display's GL draws on the CPU: "
                                                     "the views paint without GL compositing"
              : gl == core::GlRasterizer::hardware ? "the display's GL draws on a GPU"
                                                   : "the display's GL did not say how it draws");
    return gl == core::GlRasterizer::software;
}

} // namespace ws::gtk
