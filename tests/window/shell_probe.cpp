// The real program with one more plugin, "shell-probe", for tests of the shell's own edges:
// - while the application is built it logs one warning through GLib's own log functions (domain
//   "kest-probe", message "probe warning 7"), as GTK and WebKit do;
// - `send` {channel, texts: [text], badUtf8: flag} sends each text, as it stands, as one message on
//   the page's channel, from the run time, then (with badUtf8) one message {"s": "a?b"} whose "?"
//   is a byte that is not UTF-8; it answers null once all are queued;
// - `throw` throws out of the command handler.
// With KEST_PROBE_CONTEXT=throw in the environment, building the application context throws.
// With KEST_PROBE_RESTART=1 the page asks for a restart ("plugin:process|restart") once it has
// loaded; the variable is cleared first, so the program started again does not ask once more.
// Only the main page may call the probe; every other grant is the program's own.
#include "lib/app_config.hpp"
#include "lib/args.hpp"
#include "lib/run.hpp"
#include "rt/runtime.hpp"

#include <asio/post.hpp>
#include <glib.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace {

constexpr std::string_view PROBE_PREFIX = "plugin:shell-probe|";

class ProbeAccess final : public shell::AccessControl {
public:
    explicit ProbeAccess(std::shared_ptr<AccessControl const> tables) : m_tables(std::move(tables)) { }

    std::optional<std::vector<Scope>> check(std::string_view command, Caller const& caller) const override
    {
        if (command.starts_with(PROBE_PREFIX))
            return caller.local && caller.webview_label == "main" ? std::optional(std::vector<Scope> {}) : std::nullopt;
        return m_tables->check(command, caller);
    }

private:
    std::shared_ptr<AccessControl const> m_tables;
};

class Probe final : public shell::Plugin {
public:
    std::string_view name() const override { return "shell-probe"; }

    std::expected<void, std::string> init(shell::AppHandle const&) override
    {
        g_log("kest-probe", G_LOG_LEVEL_WARNING, "probe warning %d", 7);
        if (char const* restart = std::getenv("KEST_PROBE_RESTART"); restart && std::string_view(restart) == "1") {
            m_restart = true;
            ::unsetenv("KEST_PROBE_RESTART");
        }
        return {};
    }

    std::string page_script() const override
    {
        if (!m_restart)
            return {};
        return R"JS(window.addEventListener("load", () => {
  window.__KEST_IPC__.invoke("plugin:process|restart", {}).catch((e) => console.error(e));
});)JS";
    }

    bool handle(std::string_view command, shell::Call&& call) override
    {
        if (command == "throw")
            throw std::runtime_error("the probe's command threw");
        if (command != "send")
            return false;
        lib::args::Source source {"send", call.payload};
        auto id = lib::args::channel_id(source, "channel");
        if (!id)
            return call.reply.err_text(id.error()), true;
        auto texts = lib::args::required<std::vector<std::string>>(source, "texts");
        if (!texts)
            return call.reply.err_text(texts.error()), true;
        auto bad_utf8 = lib::args::optional<bool>(source, "badUtf8");
        if (!bad_utf8)
            return call.reply.err_text(bad_utf8.error()), true;
        asio::post(rt::executor(), [channel = call.channel(*id), texts = std::move(*texts), bad = bad_utf8->value_or(false),
                                       reply = std::move(call.reply)]() mutable {
            for (auto& text : texts)
                channel.send_json_text(std::move(text));
            if (bad)
                channel.send_json_text("{\"s\":\"a\xff" "b\"}");
            reply.ok(nullptr);
        });
        return true;
    }

private:
    bool m_restart = false;
};

}

int main(int argc, char** argv)
{
    std::vector<std::unique_ptr<shell::Plugin>> extra;
    extra.push_back(std::make_unique<Probe>());
    return lib::run(argc, argv,
        []() -> std::expected<shell::Context, std::string> {
            if (char const* mode = std::getenv("KEST_PROBE_CONTEXT"); mode && std::string_view(mode) == "throw")
                throw std::runtime_error("the probe's context builder threw");
            auto context = app_config::generated_context();
            if (context)
                context->access = std::make_shared<ProbeAccess>(context->access);
            return context;
        },
        std::move(extra));
}
