/*
 * Answers the page's small built-in commands: restarting, facts about the app, events, and fixed
 * refusals. A factory at the end wraps each plugin class in a unique_ptr, and from then on it is
 * reached through name() and handle(). handle() returns true once it has used the call's reply,
 * even for an error, and false for a command it does not know, leaving the reply unused. The event
 * counter is the one piece of state that changes after construction.
 */
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/plugins.hpp"

#include "logging/log.hpp"

#include <algorithm>
#include <atomic>

namespace shell::plugins {

namespace {

// Made on first use, at run time: a logger made while the program's statics are still being
// initialised would come before the log itself.
spdlog::logger& log()
{
    // Set up once even if several threads get here first together; the static keeps the logger
    // alive, so the returned reference stays valid.
    static auto const logger = logging::target("shell");
    return *logger;
}

class Process final : public Plugin {
public:
    std::string_view name() const override { return "process"; }

    bool handle(std::string_view command, Call&& call) override
    {
        if (command != "restart")
            return false;
        // The answer is queued on the main thread ahead of the quit, so the page hears it first.
        auto app = call.app();
        // The app handle is taken before this line, so the restart below needs nothing more from
        // the call.
        call.reply.ok(nullptr);
        log().info("restart requested by the page");
        app.restart();
        return true;
    }
};

class AppInfo final : public Plugin {
public:
    std::string_view name() const override { return "app"; }

    bool handle(std::string_view command, Call&& call) override
    {
        auto const& context = call.app().context();
        if (command == "version" || command == "shell_version")
            call.reply.ok(context.version);
        else if (command == "name")
            call.reply.ok(context.product_name);
        else if (command == "identifier")
            call.reply.ok(context.identifier);
        else if (command == "supports_multiple_windows")
            call.reply.ok(true);
        else if (command == "bundle_type" || command == "register_listener" || command == "remove_listener")
            call.reply.err_text(fmt::format("The app plugin's {} is not supported on this system.", command));
        else
            return false;
        // Refusals come through here too: a command refused by name still counts as handled,
        // unlike an unknown one.
        return true;
    }
};

class Events final : public Plugin {
public:
    std::string_view name() const override { return "event"; }

    bool handle(std::string_view command, Call&& call) override
    {
        // fetch_add returns the value before the increment, so the first `listen` gets 1 and the
        // next gets 2. The counter is atomic so that overlapping calls cannot get the same id.
        if (command == "listen") {
            // The page's listeners are kept by its bridge script; the id only lets it match
            // `unlisten` with `listen`.
            call.reply.ok(m_next_id.fetch_add(1));
            return true;
        }
        if (command == "unlisten") {
            call.reply.ok(nullptr);
            return true;
        }
        if (command == "emit" || command == "emit_to") {
            emit(command, std::move(call));
            return true;
        }
        return false;
    }

private:
    static void emit(std::string_view command, Call call)
    {
        // Stays empty for a plain `emit`, and that is what picks the broadcast below.
        std::optional<std::string> target;
        if (command == "emit_to") {
            auto label = detail::text(call, command, "target");
            if (!label)
                return call.reply.err_text(label.error());
            target = std::move(*label);
        }
        auto event = detail::text(call, command, "event");
        if (!event)
            return call.reply.err_text(event.error());
        // The payload is optional: an event sent without one is delivered with JSON null.
        auto const* payload = detail::find(call, "payload");
        auto value = payload ? *payload : nlohmann::json(nullptr);
        auto app = call.app();
        if (target)
            app.emit_to(*target, *event, value);
        else
            app.emit(*event, value);
        // Answered after the event has been handed to the app, so a bad label or event name is
        // reported and nothing is sent.
        call.reply.ok(nullptr);
    }

    std::atomic<uint64_t> m_next_id {1};
};

class Refusing final : public Plugin {
public:
    Refusing(std::string name, std::vector<std::string> commands, std::string sentence)
        : m_name(std::move(name))
        , m_commands(std::move(commands))
        , m_sentence(std::move(sentence))
    {
    }

    std::string_view name() const override { return m_name; }

    bool handle(std::string_view command, Call&& call) override
    {
        // An empty list means refuse whatever is asked. With {"a", "b"}, "a" gets the sentence and
        // "c" returns false.
        if (!m_commands.empty() && std::ranges::find(m_commands, command) == m_commands.end())
            return false;
        call.reply.err_text(m_sentence);
        return true;
    }

private:
    // Owned here because name() hands out a view of it, valid as long as the plugin lives.
    std::string m_name;
    std::vector<std::string> m_commands;
    std::string m_sentence;
};

}

std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }

std::unique_ptr<Plugin> app_info() { return std::make_unique<AppInfo>(); }

std::unique_ptr<Plugin> events() { return std::make_unique<Events>(); }

std::unique_ptr<Plugin> refusing(std::string name, std::vector<std::string> commands, std::string sentence)
{
    return std::make_unique<Refusing>(std::move(name), std::move(commands), std::move(sentence));
}

}
