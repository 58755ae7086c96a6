/*
 * Shows browser tabs as child views of the shell's main window. A call first checks or changes the
 * shared set of labels under a mutex and then posts a task, and the task does the real work on the
 * GTK thread. A label enters the set before its view is made and leaves it before the view is
 * closed, so has_view follows what was asked for, not what is already on screen. A successful
 * result therefore means that the work was queued. Answers from a page come later, through the
 * callbacks.
 */
#include "desktop/browser_tab_views.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include <glib-object.h>

#include "platform/shell/child_view.hpp"
#include "platform/shell/shell.hpp"

namespace desktop::browser {

namespace {

namespace shell = platform::shell;

constexpr const char* kViewGone = "the page's view is closed";

// What both threads share: the labels of views made or being made, and whether the window
// (their parent) still exists.
struct Labels {
    std::mutex mutex;
    // The transparent comparison std::less<> lets has and drop look up a string_view without
    // building a string first.
    std::set<std::string, std::less<>> labels;
    // This goes from true to false and never back. It is atomic, so it can be read without taking
    // the mutex.
    std::atomic<bool> window{true};

    bool has(std::string_view label) {
        std::lock_guard lock(mutex);
        return labels.contains(label);
    }
    void drop(std::string_view label) {
        std::lock_guard lock(mutex);
        if (auto it = labels.find(label); it != labels.end())
            labels.erase(it);
    }
};

// Moves the tab's callbacks into the shell's own set of handlers. The load handler is wrapped only
// when there is one, because a lambda around an empty handler would itself count as set.
shell::ChildViewHandlers child_handlers(TabHandlers handlers) {
    shell::ChildViewHandlers out;
    out.navigation = std::move(handlers.decide_navigation);
    if (handlers.load_changed)
        out.load = [load = std::move(handlers.load_changed)](const std::string& url, shell::LoadEvent event) {
            // The shell's event becomes a yes or no: Started gives true and every other load event
            // gives false.
            load(url, event == shell::LoadEvent::Started);
        };
    out.failed = std::move(handlers.load_failed);
    out.title = std::move(handlers.title_changed);
    out.new_window = std::move(handlers.new_window);
    out.download = std::move(handlers.download);
    return out;
}

shell::ViewRect child_rect(const ViewRect& r) { return shell::ViewRect{r.x, r.y, r.width, r.height}; }

class ShellTabViews final : public TabViews {
public:
    explicit ShellTabViews(shell::Shell& shell) : shell_(shell), state_(std::make_shared<Labels>()) {
        shell::Window* window = shell.main_window();
        if (window == nullptr) {
            // Without a main window nothing can be a parent, so create refuses from the start and
            // there is no signal to connect.
            state_->window = false;
            return;
        }
        // The views go with the window; later calls are refused instead of queued for nothing.
        g_signal_connect_data(
            window->gtk_window(), "destroy", G_CALLBACK(+[](gpointer, gpointer data) {
                // The signal holds a weak reference, so the window may outlive this object. In
                // that case lock() gives null and there is nothing left to mark.
                if (auto state = static_cast<std::weak_ptr<Labels>*>(data)->lock()) {
                    state->window = false;
                    std::lock_guard lock(state->mutex);
                    state->labels.clear();
                }
            }),
            new std::weak_ptr<Labels>(state_),
            [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Labels>*>(data); }, GConnectFlags(0));
    }

    bool window_available() const override { return state_->window.load(); }

    ViewResult create(TabViewSpec spec) override {
        if (!state_->window.load())
            return mivo::fail(std::string("the app window is closed"));
        {
            // The check for a duplicate and the entry of the label are one step under the lock, so
            // of two calls with the same label only one gets through.
            std::lock_guard lock(state_->mutex);
            if (!state_->labels.insert(spec.label).second)
                return mivo::fail("a view labelled " + spec.label + " exists");
        }
        // The task holds the label state by shared pointer and so doesn't need this object any
        // more. The shell is held by reference and has to outlive the tasks posted to it.
        shell_.post([&shell = shell_, state = state_, spec = std::move(spec)]() mutable {
            if (!state->has(spec.label))
                return;  // closed before it was made
            shell::ChildViewOptions options;
            options.label = spec.label;
            options.url = std::move(spec.url);
            options.rect = child_rect(spec.rect);
            options.init_script = std::move(spec.init_script);
            options.handlers = child_handlers(std::move(spec.handlers));
            auto made = shell.create_view(std::move(options));
            // The caller has long had its success by now. Dropping the label makes has_view turn
            // false and frees the name for another try.
            if (!made.has_value())
                state->drop(spec.label);
        });
        return {};
    }

    bool has_view(std::string_view label) const override { return state_->has(label); }

    // The label goes at once and the view later. A create that is still queued then finds its
    // label missing and makes no view.
    void close(std::string_view label) override {
        state_->drop(label);
        on_view(label, [](shell::ChildView& view) { view.close(); });
    }

    // The place is set before the view is shown, so it doesn't appear for a moment where it was
    // last. Like hide, this does nothing when no view has the label.
    void show_at(std::string_view label, ViewRect rect) override {
        on_view(label, [rect = child_rect(rect)](shell::ChildView& view) {
            view.set_rect(rect);
            view.show();
        });
    }

    void hide(std::string_view label) override {
        on_view(label, [](shell::ChildView& view) { view.hide(); });
    }

    ViewResult navigate(std::string_view label, std::string url) override {
        if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
            return mivo::fail("not an address: " + url);
        if (!state_->has(label))
            return mivo::fail(std::string(kViewGone));
        on_view(label, [url = std::move(url)](shell::ChildView& view) { view.navigate(url).ignore(); });
        return {};
    }

    ViewResult reload(std::string_view label) override {
        if (!state_->has(label))
            return mivo::fail(std::string(kViewGone));
        on_view(label, [](shell::ChildView& view) { view.reload(); });
        return {};
    }

    ViewResult evaluate(std::string_view label, std::string script, AnswerCallback answer) override {
        if (!state_->has(label))
            return mivo::fail(std::string(kViewGone));
        // A view gone before the task runs takes `answer` with the task, uncalled.
        on_view(label, [script = std::move(script), answer = std::move(answer)](shell::ChildView& view) mutable {
            // With no callback the script is run for its effect alone. Otherwise the answer is
            // either the value as text or the message of the error, told apart by its Kind.
            if (!answer) {
                view.evaluate(script);
                return;
            }
            view.evaluate(script, [answer = std::move(answer)](shell::Result<std::string> text) {
                if (text.has_value())
                    answer(ScriptAnswer{ScriptAnswer::Kind::Value, std::move(text).value()});
                else
                    answer(ScriptAnswer{ScriptAnswer::Kind::Threw, text.error().message});
            });
        });
        return {};
    }

    ViewResult snapshot(std::string_view label, SnapshotCallback done) override {
        if (!state_->has(label))
            return mivo::fail(std::string(kViewGone));
        on_view(label, [done = std::move(done)](shell::ChildView& view) mutable {
            view.snapshot([done = std::move(done)](shell::Result<std::string> url) {
                if (url.has_value())
                    done(std::move(url).value());
                else
                    done(mivo::fail(url.error().message));
            });
        });
        return {};
    }

private:
    // Runs `work` on the GTK thread on the view with this label, if it exists by then.
    template <class Work>
    void on_view(std::string_view label, Work work) {
        // The label is copied into a string because the caller's string_view may point at freed
        // text when the task runs. The view is looked up inside the task for the same reason: it
        // may have closed in the meantime.
        shell_.post([&shell = shell_, label = std::string(label), work = std::move(work)]() mutable {
            if (shell::ChildView* view = shell.view(label))
                work(*view);
        });
    }

    shell::Shell& shell_;
    std::shared_ptr<Labels> state_;
};

}  // namespace

std::shared_ptr<TabViews> shell_tab_views(platform::shell::Shell& shell) { return std::make_shared<ShellTabViews>(shell); }

}  // namespace desktop::browser
