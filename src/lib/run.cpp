#include "lib/run.hpp"

#include "account/account.hpp"
#include "editor/editor.hpp"
#include "editor/proxy.hpp"
#include "events/gw_events.hpp"
#include "bundled_gw/bundled_gw.hpp"
#include "gateway/manager.hpp"
#include "history/sync.hpp"
#include "hosts/data_dir.hpp"
#include "lib/app_config.hpp"
#include "build_config.hpp"
#include "lib/commands.hpp"
#include "lib/plugins.hpp"
#include "logging/log.hpp"
#include "platform/unix/bootstrap/bootstrap.hpp"
#include "ports/ports.hpp"
#include "preview/preview.hpp"
#include "relay/relay.hpp"
#include "rt/runtime.hpp"
#include "telemetry/telemetry.hpp"
#include "terminal/terminal.hpp"
#include "update_report/update_report.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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
    // A builder that throws fails the build like one that returns its error: an exception must not
    // leave the thread, where it would end the process without a word.
    try {
        job->result = (*job->build)();
    } catch (std::exception const& error) {
        job->result = std::unexpected(std::string(error.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown exception"));
    }
    return nullptr;
}

[[noreturn]] void fail_startup(std::string const& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// The end of the process, in order: no worker runs any more, then the shell's objects go while
// everything they use is still there, then the crash reports still queued are sent (their client
// joins its sending thread), and the log's last lines are out.
// A task that never yields its thread would hold the exit forever; past this limit the process
// ends without the rest of the clean-up.
constexpr auto SHUTDOWN_LIMIT = std::chrono::seconds(15);

void shut_down(std::unique_ptr<shell::App> app, std::unique_ptr<telemetry::Guard> telemetry_guard, int status)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, SHUTDOWN_LIMIT, [&] { return done; })) {
            logging::target(logging::PROGRAM_TARGET)->error("exit: clean-up still running after {} s, ending now",
                SHUTDOWN_LIMIT.count());
            std::_Exit(status);
        }
    });
    rt::shutdown();
    app.reset();
    telemetry_guard.reset();
    {
        std::scoped_lock lock(mutex);
        done = true;
    }
    changed.notify_all();
    watchdog.join();
    spdlog::default_logger()->flush();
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
    asio::post(rt::blocking_pool(), [] { (void)bundled_gw::bundled_gw_version(); });
    auto last = std::make_shared<update_report::LastUpdateFailure>();
    app.registry().manage(last);
    // This computer's daemon is installed or brought up to the shipped gw in the background.
    platform::unix::on_startup(update_report::FailureReport { std::make_shared<events::ShellEventSink>(app), last });
    // The account: the session check, then linking, relay endpoint registration and the redial.
    account::on_startup(app);
    // The local copy of every chat, kept up to date in the background.
    history::start(app);
    // The SSH proxy socket through which editors reach machines; it reports only to the log.
    editor::start(app);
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
    if (event != shell::RunEvent::exit)
        return;
    close_port_forwards(app.registry());
    // The gateway actors end while the run time still runs, so none is left parked on it when it
    // stops; a run time that cannot run them any more is not waited on past the limit.
    if (auto gateways = app.registry().find<gateway::GatewayManager>())
        gateways->shutdown_and_wait(std::chrono::seconds(5));
}

int run(int argc, char** argv, ContextBuilder build_context, std::vector<std::unique_ptr<shell::Plugin>> extra)
{
    // 1. The log.
    logging::install();
    auto const log = logging::target(logging::PROGRAM_TARGET);
    log->info("starting, version {}", build_config::APP_VERSION);

    // The client data directory is private before anything (telemetry, the web view's storage)
    // writes into it.
    auto const data_dir = hosts::client_data_dir();
    log->debug("client data directory {}", data_dir.string());
    if (auto prepared = hosts::prepare_client_data_dir(data_dir); !prepared)
        log->warn("client data directory: {}", prepared.error());

    // 2. Telemetry, held until the last step of the exit.
    auto telemetry_guard = telemetry::init();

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

    // 9. The event loop. The exit event has been handled when it returns.
    int status = (*app)->run(on_run_event);
    bool const restart = (*app)->restart_requested();
    shut_down(std::move(*app), std::move(telemetry_guard), status);
    // The last line: nothing of the program runs any more.
    log->info("exiting with status {}", status);
    if (restart)
        shell::restart_process(argc, argv);
    return status;
}

}
