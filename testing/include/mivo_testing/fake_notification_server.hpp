/*
 * Registers an object with a Notify method on the session bus, asks for the service's name and
 * records the calls that arrive. Calls come in through `on_call`, which stores them and answers
 * with an id; `invoke` sends the matching ActionInvoked signal back out. The constructor returns
 * before the name is held: `owned()` turns true only after the main context has run `on_acquired`.
 * The flag and the list are written from that context and may be read from other threads, so one
 * mutex guards both and readers get copies.
 */
#pragma once
// A stand-in for the desktop's notification service on the test's private session bus: it owns
// "org.freedesktop.Notifications", keeps what each Notify call asked for and gives ids 1, 2, ...;
// `invoke` plays a click on a notification's action. Made, used and destroyed on the thread
// that runs the default main context (it answers from there); the includer links GIO.
#include <gio/gio.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace mivo_testing {

class FakeNotificationServer {
public:
    struct Shown {
        std::uint32_t id = 0;
        std::string app_name;
        std::string title;
        std::string body;
        std::vector<std::string> actions;  // key, label, key, label, ...
    };

    FakeNotificationServer() {
        static const char* kXml =
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
            "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
            "</interface></node>";
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so a client that sees the name
        // owned also finds Notify behind it. `this` is handed over as a bare pointer, so the
        // server must stay at one address until the destructor unregisters it.
        object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
        name_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             on_acquired, nullptr, this, nullptr);
    }
    ~FakeNotificationServer() {
        // The name goes first, so callers stop being directed here before the object vanishes; the
        // connection is released last because unregistering still needs it.
        g_bus_unown_name(name_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_node_info_unref(info_);
        g_object_unref(bus_);
    }
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    // Any thread.
    bool owned() const {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

    // The user clicked `action` of notification `id` ("default": the notification itself).
    void invoke(std::uint32_t id, const std::string& action) {
        // The null destination broadcasts the signal to whoever subscribed. `id` is not checked
        // against `shown_`, so an id that was never given out is sent too.
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", id, action.c_str()), nullptr);
        // Blocks until the signal has left this process, not until a client has handled it.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
        auto* server = static_cast<FakeNotificationServer*>(self);
        std::lock_guard lock(server->mutex_);
        server->owned_ = true;
    }
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
        // "&s" borrows the text from `params` without copying; `Shown` makes the copies. Arguments
        // 1, 2, 6 and 7 are not kept.
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        Shown shown{0, app, summary, body, {}};
        GVariant* actions = g_variant_get_child_value(params, 5);
        gsize count = 0;
        // Only the array is newly allocated; its strings still belong to `actions`. They must be
        // copied before the unref, and `g_free` releases just the array.
        const gchar** keys = g_variant_get_strv(actions, &count);
        for (gsize i = 0; i < count; ++i) shown.actions.emplace_back(keys[i]);
        g_free(keys);
        g_variant_unref(actions);
        {
            std::lock_guard lock(self->mutex_);
            // The id is taken and the entry stored under one lock, so entry i always has id i + 1:
            // with two entries stored, the next gets 3.
            shown.id = static_cast<std::uint32_t>(self->shown_.size() + 1);
            self->shown_.push_back(shown);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
    }

    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
    guint name_ = 0;
    mutable std::mutex mutex_;
    bool owned_ = false;
    std::vector<Shown> shown_;
};

}  // namespace mivo_testing
