/*
 * Answers each call from an environment variable read at that moment: unset or empty gives the
 * default, other text is passed on once parsed, and unparsable text gives an internal error.
 */
#include "ssh_status.hpp"

#include <cstdlib>

namespace gw::ssh {

asio::awaitable<rpc::Result<nlohmann::json>> ssh_status(CallContext&, rpc::Params const&)
{
    char const* scripted = std::getenv("GW_STANDIN_SSH_STATUS");
    if (scripted == nullptr || *scripted == '\0')
        co_return nlohmann::json { { "available", true } };
    auto answer = nlohmann::json::parse(scripted, nullptr, false);
    if (answer.is_discarded())
        co_return std::unexpected(rpc::Error { rpc::code::internal_error, "GW_STANDIN_SSH_STATUS is not JSON" });
    co_return answer;
}

} // namespace gw::ssh
