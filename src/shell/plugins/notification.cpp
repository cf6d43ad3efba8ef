/*
 * Shows desktop notifications over D-Bus and tells the page whether a service is there to show
 * them. All bus work is asynchronous: handle() returns true at once and the answer follows from a
 * GIO callback on the main context. Permission commands go through service_present(), which asks
 * the bus itself; `notify` checks its arguments, packs them and calls the service. Both build on
 * with_session_bus() and call_method(), which lend their results to the continuation just while it
 * runs, so whatever is needed later must be referenced or copied.
 */
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/plugins.hpp"

#include "logging/log.hpp"

#include <gio/gio.h>

#include <functional>

namespace shell::plugins {

namespace {

// Made on first use, at run time: a logger made while the program's statics are still being
// initialised would come before the log itself.
spdlog::logger& log()
{
    static auto const logger = logging::target("notification");
    return *logger;
}

constexpr char const NOTIFICATION_PATH[] = "/org/freedesktop/Notifications";
// Applies to one bus query. A permission check makes up to two in a row, so it can take about 10 s
// once the bus is connected.
constexpr int CHECK_TIMEOUT_MS = 5000;
// Posting may first start the service.
constexpr int NOTIFY_TIMEOUT_MS = 10000;

std::string error_text(GError* error)
{
    // Some callers get here with no GError set, so null is accepted.
    if (!error)
        return "unknown error";
    // Cuts the "GDBus.Error:<name>: " prefix off the message in place, leaving text fit for the
    // page.
    g_dbus_error_strip_remote_error(error);
    return error->message;
}

void with_session_bus(std::function<void(GDBusConnection*, GError*)> next)
{
    // A C callback carries just one pointer, so the continuation moves to the heap here and is
    // owned again by the unique_ptr in the callback, which frees it after its single run.
    auto* data = new std::function<void(GDBusConnection*, GError*)>(std::move(next));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer user) {
            std::unique_ptr<std::function<void(GDBusConnection*, GError*)>> next(
                static_cast<std::function<void(GDBusConnection*, GError*)>*>(user));
            g_autoptr(GError) error = nullptr;
            // This reference is dropped when the callback returns. A continuation that uses the
            // connection later has to take its own.
            g_autoptr(GDBusConnection) connection = g_bus_get_finish(result, &error);
            (*next)(connection, error);
        },
        data);
}

// Calls one method; `next` gets the reply or the error. A call may start its service on the bus.
void call_method(GDBusConnection* connection, char const* bus_name, char const* path, char const* interface,
    char const* method, GVariant* parameters, GVariantType const* reply_type, int timeout_ms,
    std::function<void(GVariant*, GError*)> next)
{
    auto* data = new std::function<void(GVariant*, GError*)>(std::move(next));
    // Floating parameters are consumed by this call; others get a reference of their own and still
    // belong to the caller. A reply whose type is not `reply_type` arrives as an error, so a
    // continuation can unpack a non-null reply without checking its type.
    g_dbus_connection_call(connection, bus_name, path, interface, method, parameters, reply_type,
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer user) {
            std::unique_ptr<std::function<void(GVariant*, GError*)>> next(
                static_cast<std::function<void(GVariant*, GError*)>*>(user));
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            (*next)(reply, error);
        },
        data);
}

// Whether the notification service is on the session bus: running now, or ready to be started by
// the bus. Any failure on the way counts as "no".
void service_present(std::function<void(bool)> done)
{
    // Asks two questions in turn: does the name have an owner now, and if not, could the bus start
    // one. The lambdas are mutable so that `done` can be moved on into the next step.
    with_session_bus([done = std::move(done)](GDBusConnection* connection, GError* error) mutable {
        if (!connection) {
            log().info("notification service: no session bus: {}", error_text(error));
            return done(false);
        }
        GDBusConnection* bus = connection;
        // The connection is merely lent to this lambda, while the second query is sent from a
        // later callback. This reference bridges the gap, and each way out below releases it once.
        g_object_ref(bus);
        call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", NOTIFICATION_SERVICE), G_VARIANT_TYPE("(b)"), CHECK_TIMEOUT_MS,
            [bus, done = std::move(done)](GVariant* reply, GError*) mutable {
                // Stays FALSE when the query failed, so a failure here still leads to the second
                // question.
                gboolean owned = FALSE;
                if (reply)
                    g_variant_get(reply, "(b)", &owned);
                if (owned) {
                    g_object_unref(bus);
                    return done(true);
                }
                call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), CHECK_TIMEOUT_MS,
                    [bus, done = std::move(done)](GVariant* reply, GError*) {
                        bool activatable = false;
                        if (reply) {
                            g_autoptr(GVariantIter) names = nullptr;
                            g_variant_get(reply, "(as)", &names);
                            char const* name = nullptr;
                            // "&s" points into the reply instead of copying, so there is nothing
                            // to free. The walk ends at the first match.
                            while (!activatable && g_variant_iter_next(names, "&s", &name))
                                activatable = std::string_view(name) == NOTIFICATION_SERVICE;
                        }
                        g_object_unref(bus);
                        done(activatable);
                    });
            });
    });
}

class Notification final : public Plugin {
public:
    explicit Notification(std::string app_name) : m_app_name(std::move(app_name)) { }

    std::string_view name() const override { return "notification"; }

    bool handle(std::string_view command, Call&& call) override
    {
        if (command == "is_permission_granted") {
            // std::function needs a copyable callable, so the reply is held through a shared_ptr,
            // whatever Reply itself allows.
            auto reply = std::make_shared<Reply>(std::move(call.reply));
            service_present([reply](bool present) { reply->ok(present); });
            return true;
        }
        if (command == "request_permission" || command == "permission_state") {
            // Nothing asks the user here: the desktop shows notifications whenever its service runs.
            auto reply = std::make_shared<Reply>(std::move(call.reply));
            // Same check as above, but these commands answer with a word where
            // is_permission_granted answers with a boolean.
            service_present([reply](bool present) { reply->ok(present ? "granted" : "denied"); });
            return true;
        }
        if (command == "notify") {
            notify(std::move(call));
            return true;
        }
        // Commands known by name get a sentence the page can show; a name outside this list falls
        // through to false.
        for (auto known : {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                 "get_pending", "list_channels", "register_action_types", "register_listener", "remove_active", "show"})
            if (command == known) {
                call.reply.err_text(
                    fmt::format("The notification plugin's {} is not supported on this system.", command));
                return true;
            }
        return false;
    }

private:
    void notify(Call call)
    {
        // All three arguments are checked before any GVariant is built, so the early returns have
        // nothing to release.
        auto title = detail::text(call, "notify", "title");
        if (!title)
            return call.reply.err_text(title.error());
        auto body = detail::text(call, "notify", "body");
        if (!body)
            return call.reply.err_text(body.error());
        auto sound = detail::optional_text(call, "notify", "sound");
        if (!sound)
            return call.reply.err_text(sound.error());

        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Without a sound, absent or null, the hint is left out altogether.
        if (*sound)
            g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string((*sound)->c_str()));
        // Texts reach D-Bus only as valid UTF-8; anything else would be refused by the bus library.
        auto valid = [](std::string const& text) {
            // Replaces invalid bytes with the Unicode replacement character, so a damaged text is
            // still shown. The GLib buffer is freed after the copy.
            g_autofree char* fixed = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
            return std::string(fixed);
        };
        // The 0 means that no earlier notification is replaced, the null builder gives an empty
        // action list, and -1 leaves the display time to the service. g_variant_new() copies the
        // strings, so the temporaries may end with this statement, and it also uses up the hints
        // builder.
        GVariant* parameters = g_variant_new("(susssasa{sv}i)", valid(m_app_name).c_str(), 0u, "",
            valid(*title).c_str(), valid(*body).c_str(), nullptr, &hints, -1);
        // Turns the floating reference into one the lambda below owns. It is released on both
        // paths; left floating, it would be consumed by call_method() and the release after that
        // would be one too many.
        g_variant_ref_sink(parameters);

        auto reply = std::make_shared<Reply>(std::move(call.reply));
        with_session_bus([reply, parameters](GDBusConnection* connection, GError* error) {
            if (!connection) {
                g_variant_unref(parameters);
                return reply->err_text("The desktop notification could not be shown: " + error_text(error));
            }
            call_method(connection, NOTIFICATION_SERVICE, NOTIFICATION_PATH, NOTIFICATION_SERVICE, "Notify",
                parameters, G_VARIANT_TYPE("(u)"), NOTIFY_TIMEOUT_MS, [reply](GVariant* result, GError* error) {
                    // Covers a service that cannot be started, an error it returns and a timeout
                    // alike.
                    if (!result)
                        return reply->err_text("The desktop notification could not be shown: " + error_text(error));
                    // The service answers with the notification's id, which is not passed on.
                    reply->ok(nullptr);
                });
            g_variant_unref(parameters);
        });
    }

    std::string m_app_name;
};

}

std::unique_ptr<Plugin> notification(std::string app_name)
{
    return std::make_unique<Notification>(std::move(app_name));
}

}
