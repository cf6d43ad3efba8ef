/*
 * Answers how a host id can be reached, from the pairings stored on this computer and the cached
 * list of the account's machines. A stored pairing comes first, and the account's list is
 * consulted only when there is none. The object keeps just paths, the owner and the source of
 * configured relays; the stores are opened anew by each call.
 */
#include "machines/book.hpp"

#include "account/account.hpp"
#include "hosts/data_dir.hpp"
#include "hosts/host_id.hpp"
#include "logging/log.hpp"
#include "machines/cache.hpp"
#include "pairings/store.hpp"

#include <algorithm>

namespace machines {

namespace {

std::shared_ptr<spdlog::logger> const& LOG()
{
    static auto const log = logging::target("machines");
    return log;
}

// Skips the texts that don't parse and keeps the order of the rest. The result may be empty, which
// the caller has to handle.
std::vector<p2p::RelayUrl> parsed_relays(std::vector<std::string> const& texts)
{
    std::vector<p2p::RelayUrl> relays;
    for (auto const& text : texts) {
        if (auto url = p2p::RelayUrl::parse(text))
            relays.push_back(std::move(*url));
    }
    return relays;
}

}

// The site and the user are read once, here, so a book made before a sign-in keeps the old owner.
// The relay list is a function and is read when needed.
MachineBook::MachineBook()
    : MachineBook(hosts::client_data_dir() / "pairings.json", hosts::client_data_dir() / "account_machines.json",
          CacheOwner {account::site_settings().site_origin, account::signed_in_user_id()},
          [] { return account::site_settings().relay_urls; })
{
}

MachineBook::MachineBook(std::filesystem::path pairings, std::filesystem::path cache, CacheOwner owner,
    RelayList configured_relays)
    : m_pairings(std::move(pairings))
    , m_cache(std::move(cache))
    , m_owner(std::move(owner))
    , m_configured_relays(std::move(configured_relays))
{
}

std::optional<CacheFile> MachineBook::cached() const
{
    // A list fetched for another user names that user's machines: reaching them through this
    // account would register them with it.
    if (!m_owner.user_id)
        return std::nullopt;
    auto cache = MachineCache(m_cache).load_for_site(m_owner.site_origin);
    if (!cache || cache->user_id != *m_owner.user_id)
        return std::nullopt;
    return cache;
}

// Three outcomes: a way to reach the host, an empty value when neither source knows the id, and an
// error when a source knows it but its entry can't be used.
std::expected<std::optional<Reach>, std::string> MachineBook::reach(std::string_view host_id) const
{
    // 1-2. A stored pairing decides, also when it is damaged.
    if (auto stored = pairings::PairingStore(m_pairings).get(host_id)) {
        auto pairing = pairings::parse_pairing(*stored);
        if (!pairing)
            return std::unexpected(std::move(pairing).error());
        return Reach {pairing->id, std::move(pairing->relays), std::move(pairing->token)};
    }

    // 3-4. The first machine the account lists for this site under that host id.
    auto cache = cached();
    if (!cache)
        return std::optional<Reach>();
    // Both sides are brought to canonical form, so different spellings of one id still match.
    auto const wanted = hosts::canonical_host_id(host_id);
    auto const machine = std::ranges::find_if(cache->machines,
        [&](AccountMachine const& m) { return hosts::canonical_host_id(m.host_id) == wanted; });
    if (machine == cache->machines.end())
        return std::optional<Reach>();

    // 5. Its endpoint id.
    auto id = p2p::PublicKey::parse(machine->id);
    if (!id)
        return std::unexpected("the account lists a machine with a bad id: " + id.error());

    // 6-8. Its relays that parse, else the configured ones that parse.
    auto relays = parsed_relays(machine->relays);
    // The configured relays replace the machine's own only when none of those parse; one good
    // relay among bad ones is used alone.
    if (relays.empty() && m_configured_relays)
        relays = parsed_relays(m_configured_relays());
    if (relays.empty())
        return std::unexpected(machine->label + " has reported no relay to reach it by");

    // 9. No token: the account vouches for this client.
    return Reach {*id, std::move(relays), std::nullopt};
}

// A stored pairing is returned as it stands, even one that `reach` would refuse as damaged. For an
// account machine the error goes to the log, and the caller sees the same empty result as for an
// unknown host.
std::optional<std::string> MachineBook::pairing(std::string_view host_id) const
{
    if (auto stored = pairings::PairingStore(m_pairings).get(host_id))
        return stored;
    auto reached = reach(host_id);
    if (!reached) {
        LOG()->warn("account machine can't be dialled host_id={} message={}", host_id, reached.error());
        return std::nullopt;
    }
    if (!*reached)
        return std::nullopt;
    return pairings::account_pairing((*reached)->id, (*reached)->relays);
}

// Stored hosts come first, then the account's machines not yet listed. An id here may still prove
// unreachable, as relays and endpoint ids aren't checked.
std::vector<std::string> MachineBook::host_ids() const
{
    auto ids = pairings::PairingStore(m_pairings).host_ids();
    auto cache = cached();
    if (!cache)
        return ids;
    for (auto const& machine : cache->machines) {
        auto host_id = hosts::canonical_host_id(machine.host_id);
        if (std::ranges::find(ids, host_id) == ids.end())
            ids.push_back(std::move(host_id));
    }
    return ids;
}

std::string describe_host(std::string_view host_id)
{
    if (host_id == hosts::LOCAL_HOST_ID)
        return "This machine";
    // A loop, so a prefix given more than once goes entirely.
    while (host_id.starts_with(hosts::P2P_PREFIX))
        host_id.remove_prefix(hosts::P2P_PREFIX.size());
    // Cuts to eight bytes only where a UTF-8 character ends. After seven ASCII letters and an "é",
    // byte 8 is 0xa9, a continuation byte, so the id is returned whole.
    if (host_id.size() > 8 && (static_cast<unsigned char>(host_id[8]) & 0xc0) != 0x80)
        return std::string(host_id.substr(0, 8));
    return std::string(host_id);
}

}
