/*
 * Forwards both calls to the shared handshake helpers, keeping only the sentence from what
 * auth_refusal returns.
 */
#include "gateway/dial_raw.hpp"

#include "gateway/detail/conn.hpp"

namespace gateway {

nlohmann::json auth_request(std::uint64_t id, std::optional<std::string> const& token)
{
    return detail::auth_frame(id, token);
}

std::string auth_refusal_text(nlohmann::json const& error, bool account_mode)
{
    return detail::auth_refusal(error, account_mode).text;
}

}
