#include "lib/run.hpp"

#include "account/account.hpp"
#include "editor/editor.hpp"
#include "events/gw_events.hpp"
#include "gateway/bundled_gw.hpp"
#include "gateway/manager.hpp"
#include "lib/app_config.hpp"
#include "lib/commands.hpp"
#include "lib/plugins.hpp"
#include "logging/log.hpp"
#include "ports/ports.hpp"
#include "preview/preview.hpp"
#include "relay/relay.hpp"
#include "rt/runtime.hpp"
#include "telemetry/telemetry.hpp"
#include "terminal/terminal.hpp"
#include "update_report/update_report.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lib {

namespace {

constexpr size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

struct ContextJob {
    ContextBuilder const* build;
    std::expected<shell::Context, std::string> result = std::unexpected(std::string("not built"));
};

void* build_context_thread(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    job->result = (*job->build)();
    return nullptr;
}

[[noreturn]] void fail_startup(std::string const& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
shell::Context build_on_context_thread(ContextBuilder const& build)
{
    ContextJob job {.build = &build};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        fail_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.result)
        fail_startup("the generated application context failed during creation: " + job.result.error());
    return std::move(*job.result);
}

}

void app_setup(shell::AppHandle const& app)
{
    // The version gateways are rated against is read once early, off the main thread, so that the
    // first connection does not wait for it.
    asio::post(rt::blocking_pool(), [] { (void)gateway::bundled_gw_version(); });
    app.registry().manage(std::make_shared<update_report::LastUpdateFailure>());
}

void close_port_forwards(shell::Registry const& registry)
{
    auto forwards = registry.find<ports::PortForwards>();
    if (!forwards)
        return;
    if (auto forwarder = forwards->forwarder())
        forwarder->close_all();
}

void on_run_event(shell::AppHandle const& app, shell::RunEvent event)
{
    if (event == shell::RunEvent::exit)
        close_port_forwards(app.registry());
}

void run(int argc, char** argv, ContextBuilder build_context, std::vector<std::unique_ptr<shell::Plugin>> extra)
{
    // 1. The log.
    logging::install();
    auto const log = logging::target("vozozor_gateway_app");

    // 2. Telemetry, held until the process ends.
    static auto telemetry_guard = telemetry::init();

    // 3-4. The shell with its plugins in order, and the setup hook.
    shell::Builder builder;
    for (auto& plugin : plugins::all())
        builder.plugin(std::move(plugin));
    for (auto& plugin : extra)
        builder.plugin(std::move(plugin));
    builder.setup(app_setup);

    // The gateway client's peer-to-peer dials go through the app's one shared endpoint.
    relay::install_gateway_dialer();

    // 5. The shared state objects, in order.
    builder.manage(account::AccountManager::create());
    builder.manage(std::make_shared<events::GwEvents>());
    builder.manage(std::make_shared<gateway::GatewayManager>());
    builder.manage(std::make_shared<terminal::TerminalManager>());
    builder.manage(std::make_shared<editor::EditorState>());
    builder.manage(std::make_shared<ports::PortForwards>());
    builder.manage(std::make_shared<preview::PreviewState>());

    // 6. The command dispatcher.
    builder.commands(command_handler);

    // 7. The application context, on its own 8 MiB thread.
    if (!build_context)
        build_context = [] { return app_config::generated_context(); };
    auto context = build_on_context_thread(build_context);

    // 8. Build the application: window system, event loop, plugins.
    shell::Options options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0)
            options.automation = true;
    auto app = builder.build(std::move(context), options);
    if (!app)
        fail_startup("error while building the application: " + app.error());

    // 9. The event loop; the process ends when it does.
    int status = (*app)->run(on_run_event);
    log->info("exiting with status {}", status);
    spdlog::shutdown();
    std::exit(status);
}

}
