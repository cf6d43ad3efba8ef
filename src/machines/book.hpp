// The one place that decides how a machine, named by its host id, is reached: by the pairing
// string stored for it, or else through the account, whose cached list of machines gives the
// machine's endpoint id and relays. The book holds no machines itself; every question reads the
// stored files anew.
//
//   machines::MachineBook book;                      // this computer's files, the site in force
//   auto reach = book.reach(host_id);                // a Reach, none, or why it can't be dialled
#pragma once

#include "pairings/pairing_string.hpp"

#include <p2p/keys.hpp>
#include <p2p/relay_url.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machines {

struct CacheFile;

// How a machine is dialled: the parts of a decoded pairing string.
struct Reach {
    p2p::EndpointId id;
    std::vector<p2p::RelayUrl> relays; // not empty, in order
    std::optional<std::string> token;  // present exactly for a stored pairing
};

// Whose cached machines a book may reach: those the site fetched for this site and this user.
// With no user (signed out) no cached machine is reached.
struct CacheOwner {
    std::string site_origin;
    std::optional<std::string> user_id;
};

class MachineBook {
public:
    // The configured relays, asked when an account machine lists none that parses.
    using RelayList = std::function<std::vector<std::string>()>;

    // `pairings.json` and `account_machines.json` in the client data directory, with the site
    // origin in force and the user signed in now, and the relays in force when asked.
    MachineBook();
    MachineBook(std::filesystem::path pairings, std::filesystem::path cache, CacheOwner owner,
        RelayList configured_relays);

    // Blocking reads of small files; any thread. A stored pairing wins (its parse error is the
    // answer when it is damaged); else the first machine with that host id of the list cached for
    // the book's site and user; else none. Errors: the pairing parser's; "the account lists a machine with a bad id: ...";
    // "LABEL has reported no relay to reach it by".
    std::expected<std::optional<Reach>, std::string> reach(std::string_view host_id) const;

    // The stored pairing string, else a token-less one for an account machine that can be
    // dialled; none otherwise (an account machine that can't be dialled is logged).
    std::optional<std::string> pairing(std::string_view host_id) const;

    // The paired machines' host ids in ascending order, then the cached machines' in the cache's
    // order, each once.
    std::vector<std::string> host_ids() const;

private:
    // The cached list when it was written for the book's site and user.
    std::optional<CacheFile> cached() const;

    std::filesystem::path m_pairings;
    std::filesystem::path m_cache;
    CacheOwner m_owner;
    RelayList m_configured_relays;
};

// A host id shortened for messages: "This machine" for "local"; otherwise the id without its
// "p2p:" prefixes, cut to 8 bytes when longer (whole when that would split a character).
std::string describe_host(std::string_view host_id);

}
