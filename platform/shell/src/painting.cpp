/*
 * Finds out once per process whether OpenGL runs on a software driver and, if so, turns WebKit's
 * hardware acceleration off. on_cpu looks at LIBGL_ALWAYS_SOFTWARE first and otherwise has
 * probe_renderer make a throwaway EGL context to read the renderer's name. A failed probe counts
 * as software. apply then carries the remembered verdict to a view's settings.
 */
#include "painting.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "mivo/diag.hpp"

namespace platform::shell::painting {

bool is_software_renderer(std::string_view renderer) {
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Must stay lowercase, since they are searched for in the lowercased name; a substring is
    // enough, as in "llvmpipe (LLVM, 256 bits)".
    constexpr std::array<std::string_view, 4> kSoftware = {"llvmpipe", "softpipe", "swrast", "software rasterizer"};
    return std::any_of(kSoftware.begin(), kSoftware.end(),
                       [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

namespace {

// A display of its own, not the window's: Mesa's surfaceless platform needs no window system
// and picks the driver WebKit's GL would get (the render node's, or the software one).
EGLDisplay open_display() {
    EGLDisplay display = EGL_NO_DISPLAY;
    // Asked without a display, this queries the client extensions, which is where platform support
    // is announced.
    if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
        display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    return display;
}

}  // namespace

std::optional<std::string> probe_renderer() {
    // epoxy aborts the process on an EGL call when the library is missing, so its presence is
    // checked first.
    if (!epoxy_has_egl()) return std::nullopt;
    EGLDisplay display = open_display();
    if (display == EGL_NO_DISPLAY) return std::nullopt;
    EGLint major = 0, minor = 0;
    if (eglInitialize(display, &major, &minor) != EGL_TRUE) return std::nullopt;
    std::optional<std::string> renderer;
    const bool surfaceless = epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context");
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint found = 0;
    // eglChooseConfig also succeeds when nothing matches, hence the separate test of found.
    if (eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE && eglChooseConfig(display, want, &config, 1, &found) == EGL_TRUE &&
        found > 0) {
        const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
        if (context != EGL_NO_CONTEXT) {
            EGLSurface surface = EGL_NO_SURFACE;
            // Without surfaceless contexts the context needs something to be current on: a 1x1
            // pbuffer is enough, as nothing is drawn.
            if (!surfaceless) {
                const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
                surface = eglCreatePbufferSurface(display, config, size);
            }
            if ((surfaceless || surface != EGL_NO_SURFACE) && eglMakeCurrent(display, surface, surface, context) == EGL_TRUE) {
                // The string belongs to the driver, so it is copied while the context still
                // exists.
                if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER)); text != nullptr)
                    renderer = text;
                // A context that is still current would only be marked for deletion by
                // eglDestroyContext.
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    eglReleaseThread();
    return renderer;
}

bool on_cpu() {
    // A static initialiser runs once even with several threads calling; later changes to the
    // environment have no effect.
    static const bool cpu = [] {
        const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
        // An empty value and "0" count as unset; anything else, even "false", forces the CPU.
        if (forced != nullptr && *forced != '\0' && std::string_view(forced) != "0") {
            mivo::diag("shell", "LIBGL_ALWAYS_SOFTWARE is set: the window paints on the CPU");
            return true;
        }
        const auto renderer = probe_renderer();
        if (!renderer) {
            mivo::diag("shell", "no OpenGL context could be made: the window paints on the CPU");
            return true;
        }
        const bool software = is_software_renderer(*renderer);
        mivo::diag("shell", "OpenGL renderer {}: the window paints on the {}", *renderer, software ? "CPU" : "GPU");
        return software;
    }();
    return cpu;
}

void apply(WebKitSettings* settings) {
    // On a GPU the policy is left as WebKit set it.
    if (on_cpu()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace platform::shell::painting
