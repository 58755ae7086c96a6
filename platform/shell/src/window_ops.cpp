/*
 * Runs desktop operations on a GTK window and its web view: clipboard, window state, theme and
 * stored site data. The window functions first resolve the native handle and answer with a
 * WindowGone error if there is none. Simple changes go through one shared helper, while queries
 * read GTK or GDK state directly. Reading a clipboard image and clearing site data finish later
 * from the GLib main loop, so their results arrive through a callback whose heap copy is owned by
 * the pending request.
 */
#include "platform/shell/window_ops.hpp"

#include <climits>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform::shell {
namespace {

ShellError gone() { return ShellError{ShellError::Kind::WindowGone, "the window is gone"}; }

// Turns both a null handle and one that is not a GtkWindow into null, so callers need only one
// test.
GtkWindow* native(const Window& window) {
    GtkWindow* gtk = window.gtk_window();
    return gtk != nullptr && GTK_IS_WINDOW(gtk) ? gtk : nullptr;
}

// Calls apply only with a usable window. Success means the GTK call was made, not that its effect
// has already happened.
template <class F>
Result<void> change(Window& window, F apply) {
    GtkWindow* gtk = native(window);
    if (gtk == nullptr) return mivo::fail(gone());
    apply(gtk);
    return {};
}

}  // namespace

Result<void> set_clipboard_text(Window& window, std::string_view text) {
    // GTK takes the length as a gint and reads -1 as "NUL-terminated", so a larger size must be
    // refused before the cast below could turn it negative.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return mivo::fail(ShellError{ShellError::Kind::Failed, "that text is too long for the clipboard"});
    return change(window, [text](GtkWindow* gtk) {
        GtkClipboard* clipboard = gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(gtk)), GDK_SELECTION_CLIPBOARD);
        // The explicit length matters because a string_view need not end in NUL. GTK copies the
        // text, so the view only has to outlive this call.
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    });
}

void clipboard_image_png(Window& window, std::function<void(Result<std::optional<std::string>>)> done) {
    using Done = std::function<void(Result<std::optional<std::string>>)>;
    GtkWindow* gtk = native(window);
    if (gtk == nullptr) return done(mivo::fail(gone()));
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(gtk)), GDK_SELECTION_CLIPBOARD);
    // Captures nothing, so it converts to the C function pointer GTK expects; the callback travels
    // in data instead.
    auto received = [](GtkClipboard*, GdkPixbuf* image, gpointer data) {
        const std::unique_ptr<Done> told(static_cast<Done*>(data));
        // No image on the clipboard counts as success with an empty optional, distinct from a
        // failed encoding.
        if (image == nullptr) return (*told)(std::optional<std::string>());
        gchar* buffer = nullptr;
        gsize size = 0;
        GError* error = nullptr;
        if (!gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", &error, nullptr)) {
            // The message is copied first because clearing the error frees it.
            std::string why = error != nullptr ? error->message : "it could not be written as PNG";
            g_clear_error(&error);
            return (*told)(mivo::fail(ShellError{ShellError::Kind::Failed, "the clipboard's image could not be read: " + why}));
        }
        // PNG data contains zero bytes, so the string is built from the size rather than up to the
        // first NUL.
        std::string png(buffer, size);
        g_free(buffer);
        (*told)(std::optional<std::string>(std::move(png)));
    };
    // Ownership of the heap copy passes to the request; received takes it back into a unique_ptr,
    // which frees it on each return path.
    gtk_clipboard_request_image(clipboard, received, new Done(std::move(done)));
}

Result<bool> is_maximized(const Window& window) {
    GtkWindow* gtk = native(window);
    if (gtk == nullptr) return mivo::fail(gone());
    return static_cast<bool>(gtk_window_is_maximized(gtk));
}

Result<bool> is_fullscreen(const Window& window) {
    GtkWindow* gtk = native(window);
    if (gtk == nullptr) return mivo::fail(gone());
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
    // The GdkWindow holding the state bits exists only once the widget is realized, so before that
    // the answer is an error rather than false.
    if (gdk == nullptr) return mivo::fail(ShellError{ShellError::Kind::Failed, "the window is not shown yet"});
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// These three are requests to the window manager, so is_maximized may still give the old answer
// just after a successful call.
Result<void> maximize(Window& window) { return change(window, gtk_window_maximize); }
Result<void> unmaximize(Window& window) { return change(window, gtk_window_unmaximize); }
Result<void> minimize(Window& window) { return change(window, gtk_window_iconify); }

Result<void> set_fullscreen(Window& window, bool fullscreen) {
    return change(window, fullscreen ? gtk_window_fullscreen : gtk_window_unfullscreen);
}

Result<void> set_dark_theme(Window& window, bool dark) {
    return change(window, [dark](GtkWindow* gtk) {
        // The settings object belongs to the screen, so the preference reaches the application's
        // other windows there too, not just this one.
        GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(GTK_WIDGET(gtk)));
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
}

void clear_website_data(WebKitWebView* view, std::function<void(Result<void>)> done) {
    if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) {
        if (done) done(mivo::fail(gone()));
        return;
    }
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(view);
    if (manager == nullptr) {
        if (done) done(mivo::fail(ShellError{ShellError::Kind::Failed, "the view keeps no website data"}));
        return;
    }
    // Moved to the heap because the clear outlives this function; the completion lambda deletes
    // it.
    auto* callback = new std::function<void(Result<void>)>(std::move(done));
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<void>)>> finish(static_cast<std::function<void(Result<void>)>*>(data));
            GError* err = nullptr;
            const bool cleared =
                webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &err) != FALSE;
            Result<void> outcome;
            if (!cleared) {
                std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
                g_clear_error(&err);
                outcome = mivo::fail(ShellError{ShellError::Kind::Failed, std::move(text)});
            }
            // An empty done is allowed: the clear still runs, and its outcome is then explicitly
            // ignored.
            if (*finish) (*finish)(std::move(outcome));
            else outcome.ignore();
        },
        callback);
}

}  // namespace platform::shell
