// The real program with one more plugin, "bridge-probe", whose command `stream` {channel, count}
// sends `count` numbered messages {"n": 0, 1, ...} on the page's channel from the run time and then
// answers null. Only the main page may call it; every other grant is the program's own.
#include "lib/app_config.hpp"
#include "lib/args.hpp"
#include "lib/permissions.hpp"
#include "lib/run.hpp"
#include "rt/runtime.hpp"

#include <asio/post.hpp>

namespace {

constexpr std::string_view PROBE_PREFIX = "plugin:bridge-probe|";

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
    std::string_view name() const override { return "bridge-probe"; }

    bool handle(std::string_view command, shell::Call&& call) override
    {
        if (command != "stream")
            return false;
        lib::args::Source source {"stream", call.payload};
        auto id = lib::args::channel_id(source, "channel");
        if (!id)
            return call.reply.err_text(id.error()), true;
        auto count = lib::args::required<uint32_t>(source, "count");
        if (!count)
            return call.reply.err_text(count.error()), true;
        // From a worker of the run time, as the program's own streams send.
        asio::post(rt::executor(), [channel = call.channel(*id), n = *count, reply = std::move(call.reply)]() mutable {
            for (uint32_t i = 0; i < n; ++i)
                channel.send_json({{"n", i}});
            reply.ok(nullptr);
        });
        return true;
    }
};

}

int main(int argc, char** argv)
{
    std::vector<std::unique_ptr<shell::Plugin>> extra;
    extra.push_back(std::make_unique<Probe>());
    lib::run(argc, argv,
        [] {
            auto context = app_config::generated_context();
            if (context)
                context->access = std::make_shared<ProbeAccess>(context->access);
            return context;
        },
        std::move(extra));
}
