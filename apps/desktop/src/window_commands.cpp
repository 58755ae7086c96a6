#include "desktop/window_commands.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app_state.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/shell/window_ops.hpp"

namespace desktop {
namespace {

using boost::asio::awaitable;
using platform::shell::Window;

// What a change ended with: nothing, or the window shell's error text.
using Outcome = std::optional<std::string>;

// Runs `work` on the window's main thread with the main window (nullptr once it is gone) and
// waits for its value; `fallback` when there is no window shell or it ended before running it.
template <class T>
awaitable<T> on_window(AppState& app, std::function<T(Window*)> work, T fallback) {
    auto* shell = app.shell->shell();
    if (shell == nullptr) co_return fallback;
    auto [sender, receiver] = platform::runtime::Oneshot<T>::create();
    auto held = std::make_shared<decltype(sender)>(std::move(sender));
    shell->post([shell, held, work = std::move(work)] {
        // The call's task may be gone (the run time ending): nothing is left to tell.
        held->send(work(shell->main_window())).ignore();
    });
    auto value = co_await receiver.receive();
    if (!value) co_return fallback;
    co_return std::move(*value);
}

Outcome text_of(const platform::shell::Result<void>& done) {
    if (done) return std::nullopt;
    return done.error().message;
}

const char* const kNoWindow = "there is no window";

awaitable<Reply> change(AppState& app, Outcome (*apply)(Window&)) {
    std::function<Outcome(Window*)> work = [apply](Window* window) -> Outcome {
        if (window == nullptr) return Outcome(kNoWindow);
        return apply(*window);
    };
    Outcome no_window(kNoWindow);
    const Outcome failed = co_await on_window<Outcome>(app, std::move(work), std::move(no_window));
    if (failed) co_return mivo::fail(reject(IpcError::internal(*failed)));
    co_return reply_null();
}

awaitable<Reply> is_maximized(AppState& app, const Args&) {
    std::function<bool(Window*)> work = [](Window* window) {
        return window != nullptr && platform::shell::is_maximized(*window).value_or(false);
    };
    const bool maximized = co_await on_window<bool>(app, std::move(work), false);
    co_return reply_json(maximized);
}

Outcome flip_fullscreen(Window& window) {
    const bool fullscreen = platform::shell::is_fullscreen(window).value_or(false);
    return text_of(platform::shell::set_fullscreen(window, !fullscreen));
}

Outcome flip_maximized(Window& window) {
    if (platform::shell::is_maximized(window).value_or(false)) return text_of(platform::shell::unmaximize(window));
    return text_of(platform::shell::maximize(window));
}

Outcome iconify(Window& window) { return text_of(platform::shell::minimize(window)); }

// An ordinary close request: the close handler hides the window instead while work runs.
Outcome ask_to_close(Window& window) {
    window.request_close();
    return std::nullopt;
}

awaitable<Reply> toggle_fullscreen(AppState& app, const Args&) { co_return co_await change(app, flip_fullscreen); }
awaitable<Reply> toggle_maximize(AppState& app, const Args&) { co_return co_await change(app, flip_maximized); }
awaitable<Reply> minimize(AppState& app, const Args&) { co_return co_await change(app, iconify); }
awaitable<Reply> close(AppState& app, const Args&) { co_return co_await change(app, ask_to_close); }

awaitable<Reply> nothing(AppState&, const Args&) { co_return reply_null(); }

// The page's theme for the window's own parts (a select's open list, the menus).
awaitable<Reply> set_theme(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto dark, args.boolean("dark"));
    std::function<Outcome(Window*)> work = [dark](Window* window) -> Outcome {
        if (window == nullptr) return Outcome(kNoWindow);
        return text_of(platform::shell::set_dark_theme(*window, dark));
    };
    Outcome no_window(kNoWindow);
    const Outcome failed = co_await on_window<Outcome>(app, std::move(work), std::move(no_window));
    if (failed) co_return mivo::fail(reject(IpcError::internal(*failed)));
    co_return reply_null();
}

// The text onto the desktop's clipboard, through the window (the page itself may not write it
// without a gesture the program cannot give it).
awaitable<Reply> copy_text(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto text, args.text("text"));
    std::function<Outcome(Window*)> work = [text = std::move(text)](Window* window) -> Outcome {
        if (window == nullptr) return Outcome(kNoWindow);
        return text_of(platform::shell::set_clipboard_text(*window, text));
    };
    Outcome no_window(kNoWindow);
    const Outcome failed = co_await on_window<Outcome>(app, std::move(work), std::move(no_window));
    if (failed) co_return mivo::fail(reject(IpcError::internal(*failed)));
    co_return reply_null();
}

// The clipboard's image as PNG ({"dataBase64": ...}), or null when it holds none: the page's own
// paste event does not carry copied image data.
awaitable<Reply> read_image(AppState& app, const Args&) {
    auto* shell = app.shell->shell();
    if (shell == nullptr) co_return mivo::fail(reject(IpcError::internal(kNoWindow)));
    // The PNG, or the shell's words of why it could not be read.
    using Read = std::pair<std::optional<std::string>, Outcome>;
    auto [sender, receiver] = platform::runtime::Oneshot<Read>::create();
    auto held = std::make_shared<decltype(sender)>(std::move(sender));
    shell->post([shell, held] {
        auto* window = shell->main_window();
        if (window == nullptr) return held->send(Read{std::nullopt, Outcome(kNoWindow)}).ignore();
        platform::shell::clipboard_image_png(*window, [held](platform::shell::Result<std::optional<std::string>> read) {
            if (!read) return held->send(Read{std::nullopt, Outcome(read.error().message)}).ignore();
            held->send(Read{std::move(*read), std::nullopt}).ignore();
        });
    });
    auto read = co_await receiver.receive();
    if (!read) co_return mivo::fail(reject(IpcError::internal(kNoWindow)));
    if (read->second) co_return mivo::fail(reject(IpcError::internal(*read->second)));
    if (!read->first) co_return reply_null();
    co_return reply_json(nlohmann::json{{"dataBase64", platform::crypto::encode_base64(*read->first)}});
}

}  // namespace

void add_window_commands(Dispatcher& d) {
    d.add("window_is_maximized", is_maximized);
    d.add("window_toggle_fullscreen", toggle_fullscreen);
    d.add("window_toggle_maximize", toggle_maximize);
    d.add("window_minimize", minimize);
    d.add("window_close", close);
    d.add("window_set_theme", set_theme);
    d.add("window_state_load", nothing);
    d.add("window_state_save", nothing);
    d.add("clipboard_write_text", copy_text);
    d.add("clipboard_read_image", read_image);
}

}  // namespace desktop
