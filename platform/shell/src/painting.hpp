#pragma once
// How the window's web views paint. A software OpenGL driver (Mesa's llvmpipe, softpipe or
// swrast) paints no faster than the CPU does, and WebKit's GPU painting thread has crashed
// inside one; where the machine's GL is such a driver, or no GL context can be made at all, the
// views paint on the CPU instead (hardware acceleration off).
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace platform::shell::painting {

// Whether a GL_RENDERER string names a software rasteriser.
bool is_software_renderer(std::string_view renderer);

// The GL_RENDERER of a surfaceless EGL context on this machine; none when none can be made.
std::optional<std::string> probe_renderer();

// Whether the views paint on the CPU: LIBGL_ALWAYS_SOFTWARE set, no GL context, or a software
// renderer. Probed once per process, before the first view is made.
bool on_cpu();

// Gives `settings` the painting chosen for this machine.
void apply(WebKitSettings* settings);

}  // namespace platform::shell::painting
