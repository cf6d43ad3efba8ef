/*
 * Runs the notification plugin against a real dbus-daemon started for the suite, with a fake
 * notification service that joins the bus in the tests that want one. The plugin and the fake each
 * have their own connection, but both have their callbacks run by the main context that call()
 * turns, so the recorded posts need no lock. The bus address must be in the environment before the
 * plugin first asks for the session bus. Replies are compared as a status and the exact JSON text.
 */
#include "shell/plugins/plugins.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A message bus of the test's own, so that no desktop service answers in its place.
class PrivateBus {
public:
    PrivateBus()
    {
        // mkdtemp() writes the chosen name over the X's, so it needs a string it can change.
        auto pattern = (fs::temp_directory_path() / "kest-bus-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        m_dir = pattern;
        auto config = m_dir / "bus.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the daemon reads it. The configuration names no service directories: nothing can
        // be started on demand, and a name exists just while a test's service owns it.
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << m_dir.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        auto config_arg = "--config-file=" + config.string();
        // --nofork keeps the daemon in the process that was spawned, so m_pid is the one to stop
        // later. The socket's name inside the directory is picked by the daemon, hence
        // --print-address on its standard output.
        char const* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
        int out = -1;
        g_autoptr(GError) error = nullptr;
        // DO_NOT_REAP_CHILD leaves the exit status to the waitpid() in the destructor. If the
        // daemon cannot be started the address stays empty, which SetUp() turns into a test
        // failure.
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &m_pid, nullptr, &out,
                nullptr, &error))
            return;
        char c;
        // Blocks until the daemon has printed its address line, so nobody has to poll for
        // readiness. End of file or an error also ends the loop, and the limit bounds a line that
        // never ends.
        while (m_address.size() < 4096 && read(out, &c, 1) == 1 && c != '\n')
            m_address += c;
        close(out);
    }

    ~PrivateBus()
    {
        // With a pid of 0, kill() would signal the test's own process group.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Waits for the daemon to be gone before its directory is removed.
            waitpid(m_pid, nullptr, 0);
        }
        // The error_code overload keeps remove_all() from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string const& address() const { return m_address; }

private:
    fs::path m_dir;
    GPid m_pid = 0;
    std::string m_address;
};

// A stand-in for the desktop's notification service on the private bus.
class FakeNotificationService {
public:
    struct Posted {
        std::string app_name;
        std::string summary;
        std::string body;
        // Empty when the post carried no sound hint.
        std::optional<std::string> sound;
    };

    explicit FakeNotificationService(std::string const& address)
    {
        g_autoptr(GError) error = nullptr;
        // Opens a connection of its own; g_bus_get() would return the one the plugin shares. The
        // bus thus sees service and plugin as two separate peers.
        m_connection = g_dbus_connection_new_for_address_sync(address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_connection)
            return;
        g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)",
            nullptr);
        static GDBusInterfaceVTable const vtable {.method_call = on_method_call};
        // The object is registered before the name is requested, so whoever finds the name also
        // finds the object. Its calls are dispatched on the main context of the thread that
        // registers it.
        m_registration = g_dbus_connection_register_object(m_connection, "/org/freedesktop/Notifications",
            node->interfaces[0], &vtable, this, nullptr, nullptr);
        // A synchronous request: the bus has answered before the constructor returns, so the
        // test's first command already sees the owner.
        g_autoptr(GVariant) owned = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", shell::plugins::NOTIFICATION_SERVICE, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }

    ~FakeNotificationService()
    {
        if (!m_connection)
            return;
        g_dbus_connection_unregister_object(m_connection, m_registration);
        // Leaving the bus gives up the name, so the next test starts without a service.
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }

    std::vector<Posted> posted;

private:
    static void on_method_call(GDBusConnection*, char const*, char const*, char const*, char const*,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeNotificationService*>(data);
        char const *app, *icon, *summary, *body;
        guint32 replaces;
        gint32 timeout;
        g_autoptr(GVariantIter) actions = nullptr;
        g_autoptr(GVariant) hints = nullptr;
        // The "&s" texts point into `parameters` and last just for this call; Posted copies them
        // into its own strings. The actions and hints are new objects, freed by their g_autoptr.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
            &timeout);
        Posted posted {app, summary, body, std::nullopt};
        char const* sound = nullptr;
        if (g_variant_lookup(hints, "sound-name", "&s", &sound))
            posted.sound = sound;
        self->posted.push_back(std::move(posted));
        // The plugin checks just that an unsigned number comes back, so the value is arbitrary.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
    }

    GDBusConnection* m_connection = nullptr;
    guint m_registration = 0;
};

// One bus serves the whole suite: GIO shares a single session connection within the process, and
// by default that connection ends the process when its bus goes away. A bus per test would pull it
// from under the plugin.
class NotificationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus = new PrivateBus();
        // The plugin reaches the session bus through this variable, on its first use.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        delete bus;
        bus = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start"; }

    // Calls one command and runs the main context until it is answered.
    std::optional<std::pair<int, std::string>> call(std::string_view command, nlohmann::json args)
    {
        // Stays empty both when the plugin does not know the command and when no answer comes in
        // time.
        std::optional<std::pair<int, std::string>> reply;
        shell::Call call {
            .payload = std::move(args),
            .reply = shell::Reply::capture([&](int status, std::string body) { reply.emplace(status, std::move(body)); }),
        };
        if (!plugin->handle(command, std::move(call)))
            return std::nullopt;
        // Longer than the plugin's own limits, 10 s for a post and twice 5 s for a check, so its
        // timeout error would arrive before this loop gives up.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // The iteration does not block, so the deadline is looked at even when no event arrives;
        // the short sleep keeps the idle loop from spinning.
        while (!reply && std::chrono::steady_clock::now() < deadline)
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(1000);
        return reply;
    }

    static inline PrivateBus* bus = nullptr;
    std::unique_ptr<shell::Plugin> plugin = shell::plugins::notification("Kestrane test");
};

// The body is JSON text, so ok("denied") expects the word with its quotes and ok(nullptr) expects
// null.
std::pair<int, std::string> ok(nlohmann::json value) { return {200, value.dump()}; }
std::pair<int, std::string> refused(std::string_view sentence) { return {400, nlohmann::json(sentence).dump()}; }

TEST_F(NotificationTest, WithoutTheServiceNothingIsGrantedOrShown)
{
    EXPECT_EQ(call("is_permission_granted", nullptr), ok(false));
    EXPECT_EQ(call("permission_state", nullptr), ok("denied"));
    // The daemon's own words, after the plugin has cut off the D-Bus error name.
    EXPECT_EQ(call("notify", {{"title", "Build finished"}, {"body", "All green"}}),
        refused("The desktop notification could not be shown: The name org.freedesktop.Notifications was not "
                "provided by any .service files"));
}

TEST_F(NotificationTest, PostsThroughTheDesktopService)
{
    FakeNotificationService service(bus->address());
    EXPECT_EQ(call("is_permission_granted", nullptr), ok(true));
    EXPECT_EQ(call("request_permission", nullptr), ok("granted"));

    EXPECT_EQ(call("notify", {{"title", "Build finished"}, {"body", "All green"}, {"sound", "default"}}), ok(nullptr));
    // A null sound counts as no sound, not as a wrong type.
    EXPECT_EQ(call("notify", {{"title", "Waiting"}, {"body", "Approve the plan?"}, {"sound", nullptr}}), ok(nullptr));
    EXPECT_EQ(call("notify", {{"title", "Ünïcode ✓"}, {"body", ""}}), ok(nullptr));
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(service.posted.size(), 3u);
    EXPECT_EQ(service.posted[0].app_name, "Kestrane test");
    EXPECT_EQ(service.posted[0].summary, "Build finished");
    EXPECT_EQ(service.posted[0].body, "All green");
    EXPECT_EQ(service.posted[0].sound, "default");
    EXPECT_EQ(service.posted[1].summary, "Waiting");
    EXPECT_EQ(service.posted[1].sound, std::nullopt);
    EXPECT_EQ(service.posted[2].summary, "Ünïcode ✓");
}

TEST_F(NotificationTest, RefusesBadArgumentsAndCommandsItDoesNotSupport)
{
    // With a service running, a refusal below can come just from the plugin's own checks.
    FakeNotificationService service(bus->address());
    struct Row {
        char const* name;
        char const* command;
        nlohmann::json args;
        std::pair<int, std::string> reply;
    };
    // `notify` checks title, body and sound in that order, so each of its rows is valid up to the
    // argument it is about.
    Row const rows[] = {
        {"no title", "notify", {{"body", "b"}},
            refused("invalid args `title` for command `notify`: command notify missing required key title")},
        {"body not a text", "notify", {{"title", "t"}, {"body", 5}},
            refused("invalid args `body` for command `notify`: expected a string")},
        {"sound not a text", "notify", {{"title", "t"}, {"body", "b"}, {"sound", true}},
            refused("invalid args `sound` for command `notify`: expected a string")},
        {"channels", "create_channel", {{"id", "c"}},
            refused("The notification plugin's create_channel is not supported on this system.")},
        {"scheduled notifications", "get_pending", nullptr,
            refused("The notification plugin's get_pending is not supported on this system.")},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(call(row.command, row.args), row.reply);
    }
    EXPECT_TRUE(service.posted.empty());
    // Empty here because handle() returned false; unlike the rows above, this name is not on the
    // plugin's list.
    EXPECT_EQ(call("no_such_command", nullptr), std::nullopt);
}

}
