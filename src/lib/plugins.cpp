#include "lib/plugins.hpp"

#include "lib/app_config.hpp"
#include "preview/preview.hpp"
#include "push/push.hpp"
#include "shell/plugins/plugins.hpp"
#include "updater/updater.hpp"

namespace plugins {

namespace {

constexpr char const NOT_AVAILABLE[] = "This is not available in this build yet.";
constexpr char const NOT_SUPPORTED[] = "This is not supported on this system.";

}

std::vector<std::unique_ptr<shell::Plugin>> all()
{
    using namespace shell::plugins;
    std::vector<std::unique_ptr<shell::Plugin>> out;
    out.push_back(notification(app_config::PRODUCT_NAME));
    // The update handles the updater hands out are the resources the page closes.
    auto updates = updater::make_handles();
    out.push_back(updater::plugin(updates));
    out.push_back(process());
    out.push_back(opener());
    out.push_back(push::plugin());
    out.push_back(refusing("kest-insets", {"insets", "open_browser", "close_browser"}, NOT_AVAILABLE));
    out.push_back(preview::picker_plugin());

    out.push_back(app_info());
    out.push_back(events());
    for (auto const* name : std::span(CORE).subspan(2)) {
        if (std::string_view(name) == "resources")
            out.push_back(updater::resources_plugin(updates));
        else
            out.push_back(refusing(name, {}, NOT_SUPPORTED));
    }
    return out;
}

}
