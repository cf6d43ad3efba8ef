#include "machines/link.hpp"

#include "account/account.hpp"
#include "logging/log.hpp"
#include "shell/shell.hpp"

namespace machines {

void spawn_auto_link(shell::AppHandle const& app, std::string host_id)
{
    auto account = app.registry().find<account::AccountManager>();
    if (!account || !account->bearer())
        return;
    // Linking itself arrives with the account's sign-in, which is what could make this reachable.
    logging::target("machines")->info("account link: not possible host_id={}", host_id);
}

}
