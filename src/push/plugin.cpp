/*
 * Ties push registration into the application shell on a desktop: the plugin puts one KestPush
 * into the registry, where the page's push commands find it, and answers the listener commands
 * itself.
 */
#include "push/push.hpp"

#include "shell/registry.hpp"
#include "shell/shell.hpp"

namespace push {

namespace {

class Plugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "kest-push"; }

    std::expected<void, std::string> init(shell::AppHandle const& app) override
    {
        app.registry().manage(std::make_shared<KestPush>());
        return {};
    }

    // The page may listen for taps; none ever comes on this system, so listening is harmless.
    bool handle(std::string_view command, shell::Call&& call) override
    {
        // Returns before `call` is touched, so the reply of an unknown command is still unused.
        if (command != "register_listener" && command != "remove_listener")
            return false;
        call.reply.ok(nullptr);
        return true;
    }
};

}

std::expected<PushRegistration, PushPluginError> KestPush::register_device()
{
    return std::unexpected(PushPluginError {PushPluginError::Kind::unsupported, PHONES_ONLY});
}

std::expected<std::optional<PushTap>, PushPluginError> KestPush::take_launch_tap()
{
    // An empty optional inside a success: having no tap is a normal answer, not an error.
    return std::optional<PushTap> {};
}

std::unique_ptr<shell::Plugin> plugin()
{
    return std::make_unique<Plugin>();
}

}
