/*
 * Opens addresses from the page with the desktop's own opener program. The page script turns
 * suitable link clicks into `open_url` calls; open_url() reads the arguments, has check_open_url()
 * judge them, and starts the first known opener found on the PATH. The page is answered as soon as
 * that program has started, while watch() waits on the executor for its end. check_open_url() is
 * also usable on its own and touches no process.
 */
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/patterns.hpp"
#include "shell/plugins/plugins.hpp"

#include "logging/log.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

#include <asio/co_spawn.hpp>
#include <glib.h>

#include <algorithm>

namespace shell::plugins {

namespace {

// Made on first use, at run time: a logger made while the program's statics are still being
// initialised would come before the log itself.
spdlog::logger& log()
{
    static auto const logger = logging::target("opener");
    return *logger;
}

// Hands the opener every left click on a link meant for a new window (target "_blank", or Ctrl or
// Shift held) whose scheme it may open, instead of letting the web view try to open a window of
// its own. A click the page has already handled is left alone.
constexpr char const LINK_SCRIPT[] = R"JS((() => {
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || !window.__KEST_IPC__) return;
    const start = event.target instanceof Element ? event.target : event.target?.parentElement;
    const link = start?.closest?.("a[href]");
    if (!link) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch { return; }
    if (!schemes.has(url.protocol)) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    window.__KEST_IPC__.invoke("plugin:opener|open_url", { url: url.href }).catch((e) => console.error(e));
  });
})();)JS";

std::optional<std::string> find_program(std::string_view name)
{
    // Looks along the PATH for an executable file. The copy supplies the terminating null that a
    // string_view need not have.
    g_autofree char* path = g_find_program_in_path(std::string(name).c_str());
    if (!path)
        return std::nullopt;
    return std::string(path);
}

// Waits for the opener to end only to log a failure; the page has had its answer already.
asio::awaitable<void> watch(rt::Child child, std::string program)
{
    // Both parameters are taken by value because open_url() has returned long before this wait
    // ends; the coroutine's frame keeps them alive.
    auto status = co_await child.wait();
    if (!status)
        log().warn("system opener: waiting for {} failed: {}", program, status.error().message());
    else if (!status->success())
        log().warn("system opener: {} ended with {}", program, status->to_string());
}

class Opener final : public Plugin {
public:
    // Without an executor, rt::executor() is asked for when an address is opened, so the plugin
    // can be made without one.
    explicit Opener(std::optional<asio::any_io_executor> executor) : m_executor(std::move(executor)) { }

    std::string_view name() const override { return "opener"; }
    std::string page_script() const override { return LINK_SCRIPT; }

    bool handle(std::string_view command, Call&& call) override
    {
        if (command == "open_url") {
            open_url(std::move(call));
            return true;
        }
        if (command == "reveal_item_in_dir") {
            call.reply.err_text("Showing a file in its folder is not supported on this system.");
            return true;
        }
        return false;
    }

private:
    void open_url(Call call)
    {
        auto url = detail::text(call, "open_url", "url");
        if (!url)
            return call.reply.err_text(url.error());
        auto with = detail::optional_text(call, "open_url", "with");
        if (!with)
            return call.reply.err_text(with.error());
        // Views the text held in `with`, which lives until the end of this method.
        std::optional<std::string_view> app;
        if (*with)
            app = **with;
        // Nothing is looked up or started until the address has passed.
        if (auto allowed = check_open_url(call.scopes, *url, app); !allowed)
            return call.reply.err_text(allowed.error());

        // Tried in the table's order. A program that is not installed is skipped, but one that is
        // found and fails to start ends the search with an error.
        for (auto const& candidate : SYSTEM_OPENERS) {
            auto program = find_program(candidate.program);
            if (!program)
                continue;
            rt::Command command;
            // Builds, for example, the path of gio, then "open", then the address. The list goes
            // to the program as it is, with no shell to split or expand it.
            command.argv.push_back(*program);
            if (!candidate.subcommand.empty())
                command.argv.emplace_back(candidate.subcommand);
            // An accepted address begins with its scheme, so the opener cannot mistake it for an
            // option such as --help.
            command.argv.push_back(*url);
            // The opener is cut off from the shell's own input and output.
            command.input = rt::Stdio::null();
            command.output = rt::Stdio::null();
            command.error = rt::Stdio::null();
            // The same executor starts the child and later runs its watcher.
            auto executor = m_executor ? *m_executor : rt::executor();
            auto child = rt::Child::spawn(executor, command);
            if (!child) {
                log().warn("system opener: cannot start {}: {}", *program, child.error().message());
                return call.reply.err_text("The system opener could not be started: " + child.error().message());
            }
            // The child moves into the coroutine, which now owns it.
            asio::co_spawn(executor, watch(std::move(*child), std::string(candidate.program)),
                rt::log_failure("opener"));
            // Means that the opener was started, not that it managed to show the address.
            return call.reply.ok(nullptr);
        }
        call.reply.err_text("No system opener was found (xdg-open, gio, gnome-open or kde-open).");
    }

    std::optional<asio::any_io_executor> m_executor;
};

}

// The checks run from general to specific, and the first that fails picks the message: scheme,
// application, scheme for the in-app browser, and last the scopes granted to the page.
std::expected<void, std::string> check_open_url(std::span<AccessControl::Scope const> scopes, std::string_view url,
    std::optional<std::string_view> with)
{
    // Null for text that is not an absolute URI, so "--help" fails here along with a broken
    // address.
    g_autoptr(GUri) uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    std::string scheme = uri ? g_uri_get_scheme(uri) : "";
    // Compared in lower case and as a whole word: "HTTPS" matches https, while "telnet" does not
    // match tel. The ASCII function ignores the locale.
    std::ranges::transform(scheme, scheme.begin(), [](char c) { return g_ascii_tolower(c); });
    if (!uri || std::ranges::find(OPENABLE_SCHEMES, scheme) == OPENABLE_SCHEMES.end())
        return std::unexpected("Only web, mail and phone addresses (http, https, mailto, tel) can be opened.");
    if (with && *with != IN_APP_BROWSER)
        return std::unexpected("Opening an address with another application is not supported on this system.");
    // A narrower list than above: a mailto address with the in-app browser passes the first two
    // checks and stops here.
    if (with && std::ranges::find(WEB_SCHEMES, scheme) == WEB_SCHEMES.end())
        return std::unexpected("Only http and https addresses can be opened in the in-app browser.");
    // The scopes are matched against the address as the page wrote it, not a rebuilt form. With no
    // scopes the answer is no.
    if (!url_allowed(scopes, url, with.value_or("")))
        return std::unexpected("This address is not allowed to be opened.");
    return {};
}

std::unique_ptr<Plugin> opener() { return std::make_unique<Opener>(std::nullopt); }

std::unique_ptr<Plugin> opener(asio::any_io_executor executor) { return std::make_unique<Opener>(std::move(executor)); }

}
