// Where the machine's OpenGL is a software driver (as under Xvfb), the window's views paint on
// the CPU, and the page is still drawn.
#include "painting.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "shell_harness.hpp"

namespace shell_test {
namespace {

using platform::shell::Shell;
namespace painting = platform::shell::painting;

TEST(ShellPainting, SoftwareRenderersAreToldFromHardwareOnes) {
    struct Case {
        const char* renderer;
        bool software;
    };
    // The AMD name mentions LLVM although it is hardware, so that word alone must not decide. An
    // empty name does not count as software.
    for (const Case& c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, Case{"softpipe", true},
                          Case{"Mesa DRI swrast", true}, Case{"Software Rasterizer", true},
                          Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                          Case{"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false},
                          Case{"NVIDIA GeForce GTX 1080/PCIe/SSE2", false}, Case{"", false}})
        EXPECT_EQ(painting::is_software_renderer(c.renderer), c.software) << c.renderer;
}

// The choice follows the probe, and the app's view carries it; the page is drawn either way.
TEST(ShellPainting, TheWindowPaintsOnTheCpuUnderASoftwareDriverAndStillDraws) {
    const auto renderer = painting::probe_renderer();
    // A probe that yields no renderer also means painting on the CPU, which differs from a
    // renderer with an empty name.
    EXPECT_EQ(painting::on_cpu(), !renderer || painting::is_software_renderer(*renderer)) << renderer.value_or("no GL");
    Harness h("painting");
    int rc = h.run([&](Shell& shell) {
        WebKitWebView* view = shell.main_window()->web_view();
        const auto policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
        if (painting::on_cpu()) EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        else EXPECT_NE(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        // A block of one colour over the page; a snapshot of the view shows it.
        eval(shell, "const d = document.createElement('div'); d.style.cssText = 'position:fixed;left:0;top:0;width:120px;"
                    "height:80px;background:rgb(0,128,255);z-index:99'; document.body.append(d); return null;");
        // Filled by the snapshot callback through a pointer, and reset before each attempt so that
        // done speaks of the current one.
        struct Shot {
            bool done = false;
            cairo_surface_t* surface = nullptr;
        } shot;
        bool drawn = false;
        // A snapshot can be taken before the new block has been painted, so a miss is retried, up
        // to 50 times, with frames let through in between.
        for (int attempt = 0; attempt < 50 && !drawn; ++attempt) {
            shot = Shot{};
            webkit_web_view_get_snapshot(
                view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* s = static_cast<Shot*>(data);
                    s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                    s->done = true;
                },
                &shot);
            ASSERT_TRUE(pump_until([&] { return shot.done; }));
            ASSERT_NE(shot.surface, nullptr);
            // Cairo may still hold pending drawing; it must be flushed before the bytes are read
            // directly.
            cairo_surface_flush(shot.surface);
            const unsigned char* data = cairo_image_surface_get_data(shot.surface);
            const int stride = cairo_image_surface_get_stride(shot.surface);
            ASSERT_GE(cairo_image_surface_get_width(shot.surface), 60);
            ASSERT_GE(cairo_image_surface_get_height(shot.surface), 40);
            // ARGB32 in native (little-endian) order: blue, green, red, alpha.
            const unsigned char* pixel = data + 40 * stride + 60 * 4;
            // rgb(0,128,255) read in that byte order is 255, 128, 0. The alpha byte is left out of
            // the comparison.
            drawn = pixel[0] == 255 && pixel[1] == 128 && pixel[2] == 0;
            // The finish call gave this surface to the caller, so every attempt releases its own.
            cairo_surface_destroy(shot.surface);
            // The inner callback runs one frame after the outer one, so the page has gone through
            // a whole frame before the next snapshot.
            if (!drawn) eval(shell, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
        }
        EXPECT_TRUE(drawn) << "the page's block is not in the view's picture";
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace shell_test
