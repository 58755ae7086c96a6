// The program's end while a background agent waits for approval, when the window manager
// destroys the window (not a close request the program could refuse): the program ends in
// order, and the next start finds the agent interrupted by that shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "agent_core/auth/auth_store.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_tools/fs/write.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

// Last: Xlib's macros (None, Status, True...) would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;
namespace bg = agent_core::bg_agent;

// What the program wrote on stderr while `body` ran.
template <class F>
std::string stderr_of(const std::filesystem::path& file, F body) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDERR_FILENO);
    ::close(out);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// GDK ends the program at once (_exit(1)) on an X error it did not trap. Requests GTK makes
// on the window just as another client destroys it (a pointer query, a paint through the
// window's RENDER picture) fail with BadWindow, BadDrawable or RenderBadPicture; those errors
// are the destroy's, not the program's, so once the window is destroyed X errors are let pass.
// Until then every error goes to GDK's handler.
std::atomic<bool> window_destroyed{false};
XErrorHandler gdk_error_handler = nullptr;

int error_after_destroy(Display* display, XErrorEvent* error) {
    if (window_destroyed.load()) return 0;
    return gdk_error_handler != nullptr ? gdk_error_handler(display, error) : 0;
}

// The window manager's destroy: another X client destroys the program's window.
bool destroy_from_outside(platform::shell::Shell& shell) {
    const XID xid = on_main(shell, [&shell]() -> XID {
        auto* window = shell.main_window();
        if (window == nullptr) return 0;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
        if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return 0;
        gdk_error_handler = XSetErrorHandler(error_after_destroy);
        return gdk_x11_window_get_xid(gdk);
    });
    if (xid == 0) return false;
    window_destroyed = true;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XDestroyWindow(display, xid);
    XSync(display, 0);
    XCloseDisplay(display);
    return true;
}

TEST(DesktopShutdown, TheWindowDestroyedWhileABackgroundAgentWaitsForApproval) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);
    mivo_testing::FakeModelServer gateway;
    gateway.push(tool_call("call_w", "write_file", {{"path", "out.txt"}, {"content", "x\n"}}));  // the agent's first step needs approval

    std::vector<std::string> failures;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    };
    std::optional<platform::crypto::Uuid> agent_id;
    std::thread driver;
    RunOptions first = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>()});
    first.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        driver = std::thread([&, app] {
            if (!check(eventually([&] { return eval(shell, "return !!window.__mivo;") == json(true); }), "page loaded")) {
                return shell.post([&shell] { shell.exit(0); });
            }
            eval(shell, "await window.__mivo.invoke('agent_auth_set_tokens', "
                        "{tokens: {access_token: 'tok', refresh_token: 'ref'}}); return null;");
            app->host->trust()->set_trust(project, true);
            agent_types::RunRequest request;
            request.run_id = platform::crypto::Uuid::v4();
            request.conversation_id = platform::crypto::Uuid::v4();
            request.mode = agent_types::RunMode::Agent;
            request.prompt = "write it";
            request.workspace_root = project;
            request.model.provider = "openai";
            request.model.model = "gpt-4o";
            request.proxy_base_url = gateway.base_url() + "/agent/v1/proxy";
            auto started = app->runtime.block_on(app->host->bg_agents()->start(
                request, "Writer", std::nullopt, std::nullopt, bg::BgOrigin::User, std::nullopt, false));
            if (!check(started.has_value(), "agent started")) return shell.post([&shell] { shell.exit(0); });
            agent_id = started->id;
            const bool waits = eventually([&] {
                auto record = app->host->bg_agents()->get(*agent_id);
                return record && record->state == bg::BgAgentState::AwaitingApproval;
            });
            if (!check(waits, "the agent waits for approval")) return shell.post([&shell] { shell.exit(0); });
            if (!check(destroy_from_outside(shell), "window destroyed")) shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    int status = -1;
    const std::string first_err = stderr_of(data.path() / "first.err", [&] { status = run(1, argv, std::move(first)); });
    if (driver.joinable()) driver.join();
    // The next start's window is not destroyed: its errors go to GDK again.
    if (gdk_error_handler != nullptr) XSetErrorHandler(gdk_error_handler);
    window_destroyed = false;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(first_err.find("without being checked"), std::string::npos) << first_err;
    ASSERT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    ASSERT_TRUE(agent_id);

    // The next start: the agent the shutdown cut off is interrupted, and said so once, in the
    // window as well.
    std::optional<bg::BgAgentState> found;
    std::string message;
    RunOptions second = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>()});
    second.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        driver = std::thread([&, app] {
            eventually([&] {
                auto record = app->host->bg_agents()->get(*agent_id);
                if (record) found = record->state;
                return record && !bg::is_active(record->state);
            });
            eventually([&] { return !(message = on_main(shell, shown_message)).empty(); });
            shell.post([&shell] { shell.exit(0); });
        });
    };
    const std::string second_err = stderr_of(data.path() / "second.err", [&] { status = run(1, argv, std::move(second)); });
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(found, bg::BgAgentState::Interrupted);
    EXPECT_NE(second_err.find("1 background agent(s) were interrupted by the last shutdown"), std::string::npos) << second_err;
    EXPECT_EQ(message, "Background agents were interrupted\n1 background agent(s) were interrupted by the last shutdown. "
                       "They are listed in Background agents and do not start again by themselves.");
}

}  // namespace
}  // namespace desktop
